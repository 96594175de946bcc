#pragma once
// Helpers of the main window that need no toolkit frame: time and label formats, the fonts
// the window draws with, and what a key press of the main window means.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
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
inline constexpr size_t kFontLabel = 1;      // 13-point proportional: info lines, clocks
inline constexpr size_t kFontRow = 2;        // 14-point monospace: playlist rows
inline constexpr size_t kFontMono13 = 3;     // 13-point monospace: row durations, scene key menu
inline constexpr size_t kFontSans11 = 4;     // 11-point proportional
inline constexpr size_t kFontSans12 = 5;     // 12-point proportional: toolbars, status items
inline constexpr size_t kFontMono10 = 6;     // 10-point monospace: the LIVE scope's scales
inline constexpr size_t kFontMono11 = 7;     // scene overlay, key menu, setup toggle
inline constexpr size_t kFontMono12 = 8;     // credit subtitles
inline constexpr size_t kFontMono26 = 9;     // credit titles
inline constexpr size_t kFontStrong = 10;    // 14-point bold: headings
inline constexpr size_t kFontTitle = 11;     // 22-point bold: the web-server panel's heading
inline constexpr size_t kFontStrong16 = 12;  // 16-point bold: the theme editor's heading
inline constexpr size_t kFontItalic = 13;    // 14-point oblique: hints
std::vector<host::FontSpec> app_fonts();

// Main-window sizes, in points.
inline constexpr float kPlaylistRowHeight = 20.0f;
inline constexpr float kEqLength = 80.0f;  // the equaliser sliders' set length
// A window too short for the playlist header and this many rows shortens the spectrum down to
// kSpectrumMin, then the equaliser sliders down to kEqMinLength.
inline constexpr int kMinRowsShown = 3;
inline constexpr float kSpectrumMin = 16.0f;
inline constexpr float kEqMinLength = 40.0f;
inline constexpr float kVolumeMinWidth = 90.0f;

// A stretch of a row that may give up width: drawn at `natural` when there is room, never
// narrower than `smallest`.
struct Stretch {
    float natural = 0.0f;
    float smallest = 0.0f;
};
// The widths that fit the stretches plus `fixed` into `avail`: each gives up the same share of
// what it can give (natural − smallest), only as much as the row is over; at their smallest
// when even that is not enough.
void fit_stretches(std::span<const Stretch> items, float fixed, float avail, std::span<float> out);

// Band counts the display panel's spectrum cycles through.
inline constexpr std::array<size_t, 5> SPECTRUM_BAND_COUNTS{40, 80, 160, 320, 512};

// The spectrum's planned transform and its buffers (spectrum.cpp).
struct SpectrumFft;
struct SpectrumFftDeleter {
    void operator()(SpectrumFft* f) const noexcept;
};

// The three info texts of the current entry, rebuilt when its id differs from the key or
// when a later tag result changed the entry's artist or title.
struct DisplayTexts {
    std::optional<std::uint64_t> key;
    std::string artist, title, file;
    std::optional<std::string> tag_artist, tag_title;  // the entry's tags it was built from
};

// What the main window's panels keep between frames.
struct MainView {
    std::optional<DisplayTexts> display_cache;
    float spectrum_height = 44.0f;    // points, within [16, 240]
    size_t spectrum_count_index = 0;  // into SPECTRUM_BAND_COUNTS
    // Band values and their peak-hold copy in [0, 1]; both always hold the selected count.
    std::vector<float> spectrum_bands = std::vector<float>(40, 0.0f);
    std::vector<float> spectrum_peaks = std::vector<float>(40, 0.0f);
    std::vector<float> fft_input;  // the newest 1,024 samples, reused every frame
    std::vector<float> eq_gains;   // the equaliser's gains, read every frame into this buffer
    std::unique_ptr<SpectrumFft, SpectrumFftDeleter> fft_plan;  // planned on the UI thread
    // Playlist filter: 0 every entry, 1 radio stations, 2 the others. Not saved.
    std::uint8_t playlist_filter = 0;
    // view_indices of one frame, stamped with the frame counter (none: never built).
    std::vector<size_t> view_cache;
    std::optional<std::uint64_t> view_cache_frame;
    std::optional<size_t> drag_from;       // the playlist row being dragged
    std::optional<size_t> scroll_request;  // the playlist view brings this row into view once
    // Panel heights measured on the previous frame (the layout follows one frame late); set
    // when a measure changed, so the shell draws another frame.
    float display_height = 180.0f;
    float transport_height = 150.0f;
    float playlist_header_height = 42.0f;  // header lines and separator
    bool main_relayout = false;
    // What this frame gives the spectrum and the equaliser sliders: their set heights, or less
    // when the window is too short to show the playlist header and three rows beside them.
    float spectrum_shown = 44.0f;
    float eq_length = 80.0f;
    float display_first_line_right = 0.0f;  // where the display's first line must stop
    // Where the playlist header's buttons were drawn in the last frame.
    std::vector<host::Rect> header_rects;
    // Per-frame scratch of the playlist rows and the key handler (kept to avoid allocating).
    std::vector<std::pair<size_t, host::Rect>> row_rects;
    std::string row_text;
    std::vector<host::InputEvent> kept_events;
    std::vector<float> spectrum_new;
    // The main window's input while the splash shows (it takes none), handed to the first
    // frame of the main view: a key pressed as the window appears is not lost.
    std::vector<host::InputEvent> splash_events;
};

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
