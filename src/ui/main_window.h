#pragma once
// Helpers of the main window that need no toolkit frame: time and label formats, the fonts
// the window draws with, and what a key press of the main window means.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "host/host.h"

namespace ui {

// "{:02}:{:02}" of whole minutes (not wrapped into hours) and seconds.
std::string fmt_dur(std::uint64_t secs);
// Playlist durations: "mm:ss" below an hour, "h:mm:ss" from an hour on; negative counts as 0.
std::string fmt_secs(double secs);
// fmt_secs written into buf (size ≥ 32) without allocating; returns the end of the text.
char* fmt_secs_to(double secs, char* buf, size_t size);
// An equaliser band's label: "2k" from 1,000 Hz on, else the whole hertz ("250").
std::string eq_band_label(float hz);

// Fonts every window's context holds, by index (index 0 is the default font).
inline constexpr size_t kFontLabel = 1;   // 13-point proportional: info lines, clocks
inline constexpr size_t kFontRow = 2;     // 14-point monospace: playlist rows
inline constexpr size_t kFontMono13 = 3;  // 13-point monospace: row durations
std::vector<host::FontSpec> app_fonts();

// What a key press of the main window asks for.
enum class KeyBinding {
    None,
    VolumeDown,
    VolumeUp,
    MoveDown,  // Ctrl+↓
    MoveUp,    // Ctrl+↑
    SeekBack,
    SeekForward,
    Enter,
    Space,
    Delete,
    Home,
    End,
    PageUp,
    PageDown,
    AddFiles,
    Help,
};

// The binding of the key press at events[k]. "+", "−" and "L" are read from the character
// the press typed (the text event that follows it), so they follow the keyboard layout;
// without one (Ctrl held) the key code decides.
KeyBinding key_binding(std::span<const host::InputEvent> events, size_t k);

}  // namespace ui
