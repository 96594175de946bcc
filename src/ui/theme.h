#pragma once
// Colour palettes: the four built-in templates, the user's own themes and their JSON forms.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.h"

namespace ui {

// One colour, 8 bits per channel, alpha premultiplied.
struct Color32 {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
    bool operator==(const Color32&) const = default;
};

struct Palette {
    Color32 bg, panel, display_bg, accent, accent_dim, danger, btn, btn_hover, select, grid;
    bool operator==(const Palette&) const = default;
};

// The ten fields in palette order, with their JSON keys (also the editor's row order).
inline constexpr size_t kPaletteSize = 10;
inline constexpr std::array<Color32 Palette::*, kPaletteSize> kPaletteFields{
    &Palette::bg,     &Palette::panel, &Palette::display_bg, &Palette::accent, &Palette::accent_dim,
    &Palette::danger, &Palette::btn,   &Palette::btn_hover,  &Palette::select, &Palette::grid};
inline constexpr std::array<std::string_view, kPaletteSize> kPaletteKeys{
    "bg",     "panel", "display_bg", "accent", "accent_dim",
    "danger", "btn",   "btn_hover",  "select", "grid"};

struct Template {
    std::string_view name;
    Palette palette;
};

// "phosphore", "ambre", "bleu", "blanc", in this order.
const std::array<Template, 4>& templates();
const Palette* builtin_palette(std::string_view name);
bool is_builtin_name(std::string_view name);

struct ThemeState {
    std::string active = "phosphore";
    std::vector<std::pair<std::string, Palette>> user;
    bool operator==(const ThemeState&) const = default;
};

// Straight-alpha [r, g, b, a] of a premultiplied colour, and back.
std::array<std::uint8_t, 4> color_to_straight(Color32 c);
Color32 color_from_straight(std::array<std::uint8_t, 4> c);

nlohmann::ordered_json palette_to_json(const Palette& p);
nlohmann::ordered_json theme_to_json(const ThemeState& t);
util::Result<Palette> palette_from_json(const nlohmann::ordered_json& j);
util::Result<ThemeState> theme_from_json(const nlohmann::ordered_json& j);

// The palette a theme selection resolves to: a built-in name first, then the first user
// theme of that name, else "phosphore". Allocates nothing.
Palette resolve_palette(const ThemeState& t);
// base, else "base 2", "base 3"… the first name neither built in nor borne by a user theme.
std::string unique_theme_name(const ThemeState& t, std::string_view base);

// The theme editor's rename field: the user-theme row being renamed and its edit text.
struct ThemeEditor {
    std::optional<size_t> rename_row;
    std::string rename_text;
};

}  // namespace ui
