#pragma once
// The persisted settings: one table gives each setting's type, its key in playlist.json (which
// is also the member's name), its first-start value and the rule the restore step applies to
// the value read from the file. The table builds the `Settings` struct that ui::App holds, the
// state file's reader and writer (state.cpp) and the restore step (state_restore.cpp).
//
// To add a setting, add one X(...) line to KAVRI_SETTINGS: the key is written in table order,
// after the scene blocks and before `theme`. Types with a JSON form: bool, std::uint8_t,
// std::uint16_t, std::uint32_t, float, double, std::string, OptText, OptPath, FloatList. The
// restore rule is one of the small functions below (or a new one of the same shape).

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ui {

using FloatList = std::vector<float>;
using OptText = std::optional<std::string>;
using OptPath = std::optional<std::filesystem::path>;

// First `n` characters (code points) of UTF-8 text.
std::string first_chars(std::string_view s, size_t n);

// Restore rules: each takes the value as read and gives the value the application keeps.
namespace restore {
inline constexpr auto keep = [](const auto& v) { return v; };
template <typename T>
constexpr auto clamp(T lo, T hi) {
    return [=](T v) { return std::clamp(v, lo, hi); };
}
template <typename T>
constexpr auto at_most(T hi) {
    return [=](T v) { return std::min(v, hi); };
}
template <typename T>
constexpr auto at_least(T lo) {
    return [=](T v) { return std::max(v, lo); };
}
// Any non-zero value becomes 1.
inline constexpr auto flag = [](std::uint8_t v) -> std::uint8_t { return v != 0 ? 1 : 0; };
// The first `n` characters (code points) of the text.
inline auto first_chars_of(size_t n) {
    return [=](const std::string& s) { return first_chars(s, n); };
}
// 44,100 Hz stays; any other rate becomes 48,000 Hz.
inline constexpr auto vban_rate = [](std::uint32_t v) -> std::uint32_t {
    return v == 44100 ? 44100 : 48000;
};
// Worker counts: the setup slider's range, 1 to 3 × the processors.
std::uint32_t worker_count(std::uint32_t v);
}  // namespace restore

// clang-format off
#define KAVRI_SETTINGS(X)                                                            \
    X(bool, eq_enabled, true, restore::keep)                                         \
    X(bool, eq_visible, true, restore::keep)                                         \
    X(FloatList, eq_gains, {}, restore::keep)                                        \
    X(float, volume, 1.0f, restore::clamp(0.0f, 1.0f))                               \
    X(std::uint8_t, transition, 0, restore::at_most<std::uint8_t>(2))                \
    X(double, last_pos, 0.0, restore::keep)                                          \
    X(float, fade_secs, 2.0f, restore::clamp(1.0f, 5.0f))                            \
    X(bool, normalize, true, restore::keep)                                          \
    X(double, target_lufs, -16.0, restore::clamp(-30.0, -5.0))                       \
    X(std::uint8_t, norm_mode, 0, restore::flag)                                     \
    X(std::uint32_t, norm_threads, 0, restore::worker_count)                         \
    X(std::uint8_t, lang, 0, restore::flag)                                          \
    X(float, ui_scale, 1.0f, restore::clamp(0.8f, 2.0f))                             \
    X(float, history_min_secs, 15.0f, restore::clamp(0.0f, 60.0f))                   \
    X(bool, vban_enabled, false, restore::keep)                                      \
    X(std::string, vban_ips, "", restore::keep)                                      \
    X(std::uint16_t, vban_port, 6980, restore::at_least<std::uint16_t>(1))           \
    X(std::string, vban_name, "Kavri", restore::first_chars_of(16))                  \
    X(std::uint32_t, vban_sr, 48000, restore::vban_rate)                             \
    X(float, vban_vol, 1.0f, restore::clamp(0.0f, 1.0f))                             \
    X(bool, vban_vol_lock, false, restore::keep)                                     \
    X(OptText, source_name, std::nullopt, restore::keep)                             \
    X(bool, source_loopback, false, restore::keep)                                   \
    X(OptText, source_dest, std::nullopt, restore::keep)                             \
    X(float, source_vol, 1.0f, restore::clamp(0.0f, 1.5f))                           \
    X(OptText, local_out, std::nullopt, restore::keep)                               \
    X(float, radio_buffer_secs, 5.0f, restore::clamp(1.0f, 30.0f))                   \
    X(std::uint8_t, vis_mode, 0, restore::at_most<std::uint8_t>(3))                  \
    X(float, vis_cutoff, 500.0f, restore::clamp(20.0f, 16000.0f))                    \
    X(float, vis_persist_secs, 1.8f, restore::clamp(0.0f, 10.0f))                    \
    X(float, vis_persist_floor, 0.1f, restore::clamp(0.0f, 1.0f))                    \
    X(float, vis_glow, 0.16f, restore::clamp(0.0f, 1.0f))                            \
    X(OptPath, rec_dir, std::nullopt, restore::keep)                                 \
    X(bool, debug_log, false, restore::keep)
// clang-format on

// Every persisted setting at its first-start value. `norm_threads` 0 means "not set yet": the
// pools resolve it at start-up. The engine holds the live equaliser: `eq_enabled` and
// `eq_gains` are taken from it when saving and given to it when restoring.
struct Settings {
#define KAVRI_SETTING_MEMBER(type, key, first, rule) type key = first;
    KAVRI_SETTINGS(KAVRI_SETTING_MEMBER)
#undef KAVRI_SETTING_MEMBER

    // The values the restore step keeps: each setting through its rule.
    Settings restored() const;
};

}  // namespace ui
