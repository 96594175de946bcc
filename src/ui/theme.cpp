/*
 * Turns palettes and the theme selection into JSON and back, and resolves theme names to palettes.
 * Colours are held premultiplied but written as straight [r, g, b, a], so both directions pass
 * through color_to_straight or color_from_straight. The readers check the shape of a value before
 * taking it and stop at the first error, so a caller gets a whole object or a message. Built-in
 * names are looked up before the user's own, and unique_theme_name treats them as taken.
 */
#include "ui/theme.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace ui {
namespace {

using Json = nlohmann::ordered_json;

// Red sits in the high byte and each cast keeps the low eight bits: 0xFFB000 gives 255, 176, 0.
// Alpha is 255, where the straight and premultiplied forms are equal.
constexpr Color32 hex(std::uint32_t rgb) {
    return Color32{static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8),
                   static_cast<std::uint8_t>(rgb), 255};
}

constexpr Palette palette_of(std::uint32_t bg, std::uint32_t panel, std::uint32_t display_bg,
                             std::uint32_t accent, std::uint32_t accent_dim, std::uint32_t danger,
                             std::uint32_t btn, std::uint32_t btn_hover, std::uint32_t select,
                             std::uint32_t grid) {
    return Palette{hex(bg),     hex(panel), hex(display_bg), hex(accent), hex(accent_dim),
                   hex(danger), hex(btn),   hex(btn_hover),  hex(select), hex(grid)};
}

// Entry 0 is the fallback of resolve_palette, and its name is also the default of
// ThemeState::active; a change of order or name must keep these in step.
constexpr std::array<Template, 4> kTemplates{{
    {"phosphore", palette_of(0x161622, 0x222234, 0x000000, 0x00FF66, 0x009646, 0xC83C3C, 0x3A3A56,
                             0x54547A, 0x006E37, 0x004623)},
    {"ambre", palette_of(0x1A140A, 0x282012, 0x000000, 0xFFB000, 0x996600, 0xE04030, 0x40341E,
                         0x5C4A2C, 0x735000, 0x47360A)},
    {"bleu", palette_of(0x0C121C, 0x141E2E, 0x000000, 0x409FFF, 0x285F96, 0xEB523C, 0x243248,
                        0x344662, 0x1A528C, 0x0E3054)},
    {"blanc", palette_of(0x141418, 0x202026, 0x000000, 0xEBEBF0, 0x8C8C98, 0xE05850, 0x34343C,
                         0x4A4A54, 0x737380, 0x44444E)},
}};

util::Result<Color32> color_from_json(const Json& j) {
    if (!j.is_array() || j.size() != 4) return util::err("couleur : 4 entiers attendus");
    std::array<std::uint8_t, 4> c{};
    for (size_t k = 0; k < 4; ++k) {
        // Negative numbers and fractions fail the unsigned test. The value is compared as 64 bits
        // before it is narrowed, so 256 is refused and not wrapped to 0.
        if (!j[k].is_number_unsigned() || j[k].get<std::uint64_t>() > 255)
            return util::err("couleur : entier de 0 à 255 attendu");
        c[k] = static_cast<std::uint8_t>(j[k].get<std::uint64_t>());
    }
    return color_from_straight(c);
}

}  // namespace

const std::array<Template, 4>& templates() {
    return kTemplates;
}

// The pointer leads into the constant table and stays valid; it is null for an unknown name.
const Palette* builtin_palette(std::string_view name) {
    for (const auto& t : kTemplates)
        if (t.name == name) return &t.palette;
    return nullptr;
}

bool is_builtin_name(std::string_view name) {
    return builtin_palette(name) != nullptr;
}

std::array<std::uint8_t, 4> color_to_straight(Color32 c) {
    if (c.a == 0 || c.a == 255) return {c.r, c.g, c.b, c.a};
    auto un = [a = static_cast<float>(c.a)](std::uint8_t v) {
        // Undoes the premultiplication with rounding: 64 at alpha 128 gives 127.5 + 0.5 = 128. A
        // channel above its alpha would pass 255, hence the cap.
        float x = static_cast<float>(v) * 255.0f / a + 0.5f;
        return static_cast<std::uint8_t>(std::min(255.0f, x));
    };
    return {un(c.r), un(c.g), un(c.b), c.a};
}

Color32 color_from_straight(std::array<std::uint8_t, 4> c) {
    std::uint8_t a = c[3];
    if (a == 255) return {c[0], c[1], c[2], a};
    if (a == 0) return {0, 0, 0, 0};
    auto pre = [a](std::uint8_t v) {
        std::uint32_t x = std::uint32_t{v} * a;
        // Rounded x / 255 without a division: 128 at alpha 128 gives x = 16384, then (16384 + 64 +
        // 128) >> 8 = 64.
        return static_cast<std::uint8_t>((x + ((x + 128) >> 8) + 128) >> 8);
    };
    return {pre(c[0]), pre(c[1]), pre(c[2]), a};
}

Json palette_to_json(const Palette& p) {
    Json o = Json::object();
    for (size_t k = 0; k < kPaletteSize; ++k) {
        auto s = color_to_straight(p.*kPaletteFields[k]);
        o[std::string(kPaletteKeys[k])] = Json::array({s[0], s[1], s[2], s[3]});
    }
    return o;
}

Json theme_to_json(const ThemeState& t) {
    Json user = Json::array();
    for (const auto& [name, pal] : t.user)
        user.push_back(Json::array({name, palette_to_json(pal)}));
    Json o = Json::object();
    o["active"] = t.active;
    o["user"] = std::move(user);
    return o;
}

util::Result<Palette> palette_from_json(const Json& j) {
    if (!j.is_object()) return util::err("palette : objet attendu");
    Palette p;
    // All ten keys are required; extra keys are ignored.
    for (size_t k = 0; k < kPaletteSize; ++k) {
        auto it = j.find(std::string(kPaletteKeys[k]));
        if (it == j.end())
            return util::err(fmt::format("palette : clé « {} » absente", kPaletteKeys[k]));
        auto c = color_from_json(*it);
        if (!c) return util::err(c.error());
        p.*kPaletteFields[k] = *c;
    }
    return p;
}

util::Result<ThemeState> theme_from_json(const Json& j) {
    if (!j.is_object()) return util::err("thème : objet attendu");
    auto active = j.find("active");
    auto user = j.find("user");
    if (active == j.end() || user == j.end())
        return util::err("thème : « active » et « user » requis");
    if (!active->is_string() || !user->is_array()) return util::err("thème : type incorrect");
    ThemeState t;
    t.active = active->get<std::string>();
    t.user.clear();
    for (const auto& e : *user) {
        if (!e.is_array() || e.size() != 2 || !e[0].is_string())
            return util::err("thème : [nom, palette] attendu");
        auto p = palette_from_json(e[1]);
        if (!p) return util::err(p.error());
        // Repeated names are kept in file order; resolve_palette then takes the first.
        t.user.emplace_back(e[0].get<std::string>(), *p);
    }
    return t;
}

Palette resolve_palette(const ThemeState& t) {
    if (const Palette* p = builtin_palette(t.active)) return *p;
    for (const auto& [name, pal] : t.user)
        if (name == t.active) return pal;
    return kTemplates[0].palette;
}

std::string unique_theme_name(const ThemeState& t, std::string_view base) {
    auto taken = [&](std::string_view name) {
        if (is_builtin_name(name)) return true;
        return std::any_of(t.user.begin(), t.user.end(),
                           [&](const auto& u) { return u.first == name; });
    };
    std::string candidate(base);
    // Numbering starts at 2: with "ambre" built in, the first copy becomes "ambre 2" and the next
    // "ambre 3".
    for (unsigned n = 2; taken(candidate); ++n)
        candidate = fmt::format("{} {}", base, n);
    return candidate;
}

}  // namespace ui
