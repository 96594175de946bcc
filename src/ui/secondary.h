#pragma once
// The eight secondary windows: their fixed table and the description each frame gives the
// window host. Pure logic, no toolkit calls.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "ui/window.h"

namespace ui {

// The eight secondary windows, in the order the drawing step visits them.
enum class Win { Copper, Library, History, Radio, Setup, Visualizer, Help, Theme, Count };
inline constexpr size_t kWinCount = static_cast<size_t>(Win::Count);

struct WinSpec {
    Win win;
    std::string_view key;  // window-file key and sync name
    std::string_view id;   // toolkit id
    size_t title_text;     // entry of the text table
    window::Vec2 default_size;
    window::Vec2 min_size;
    int repaint_ms;
    std::string_view close_log;  // empty: nothing logged
};

inline constexpr std::array<WinSpec, kWinCount> kWinSpecs{{
    {Win::Copper, "copper", "Kavri-copper", 99, {640, 360}, {320, 200}, 16, ""},
    {Win::Library,
     "library",
     "Kavri-library",
     100,
     {800, 500},
     {360, 300},
     100,
     "[win] library : fermée (croix)"},
    {Win::History,
     "history",
     "Kavri-history",
     35,
     {640, 420},
     {360, 300},
     100,
     "[win] history : fermée (croix)"},
    {Win::Radio,
     "radio",
     "Kavri-radio",
     130,
     {480, 460},
     {360, 300},
     100,
     "[win] webradio : fermée (croix)"},
    {Win::Setup,
     "setup",
     "Kavri-setup",
     1,
     {340, 620},
     {300, 420},
     100,
     "[win] setup : fermée (croix)"},
    {Win::Visualizer,
     "visualizer",
     "Kavri-visualizer",
     3,
     {480, 420},
     {400, 240},
     16,
     "[win] visualizer : fermée (croix)"},
    {Win::Help,
     "help",
     "Kavri-help",
     150,
     {460, 520},
     {360, 300},
     100,
     "[win] aide : fermée (croix)"},
    {Win::Theme,
     "theme",
     "Kavri-theme",
     13,
     {380, 560},
     {300, 420},
     100,
     "[win] couleurs : fermée (croix)"},
}};

inline const WinSpec& spec_of(Win w) {
    return kWinSpecs[static_cast<size_t>(w)];
}

// One secondary window's per-run state. The controls that open and close a window only set
// its open flag; its place and size are given by describe_window alone.
struct SecondaryWindow {
    bool open = false;
    window::Slots geom;
};

// At start-up: the scene, library, history and radio windows take their geometry from the
// window file; the others start each run at their default size.
void restore_saved_geometry(const window::WindowMap& saved,
                            std::array<SecondaryWindow, kWinCount>& windows);

// What the host is told about a window this frame.
struct WinDescription {
    std::string_view title;  // the caller's text
    window::Vec2 min_size{};
    std::optional<window::Vec2> inner_size;  // points at the current zoom
    std::optional<window::Vec2> position;    // outer top-left, points at the current zoom
    bool fullscreen = false;
};

// Builds the window's description. `comes_up`: the window has no native window yet, whatever
// brought it up (its control, a key, the setup window, the end of web-server mode, a new run);
// the description then carries the saved (else default) size and the saved position fitted
// onto the virtual screen, and the zoom slot starts again from this zoom. A window that is up
// already keeps the place and size it has.
WinDescription describe_window(const WinSpec& spec, SecondaryWindow& w, std::string_view title,
                               bool fullscreen, bool comes_up, float zoom, float system_scale,
                               const std::optional<window::VirtualScreen>& screen);

// Where the splash puts the main window this frame.
struct SplashInput {
    window::Vec2 restore_size;  // the main inner size to restore, at zoom 1
    float zoom = 1.0f;
    std::optional<window::Rect> outer;
    // The client area's size. Sizes are compared on it: the outer rectangle also holds the
    // frame a window manager draws (a title bar alone is more than 10 points high).
    std::optional<window::Vec2> inner_size;
    std::optional<window::Vec2> monitor_size;
};
struct SplashState {
    // Set before the first frame when the window was opened at a saved place: the window
    // manager may not have reported the window's place yet in the first frames.
    std::optional<window::Vec2> restore_position;
    std::optional<window::Vec2> start_size;
};
struct SplashCommands {
    bool set_size = false;  // inner size and minimum inner size to the splash size
    std::optional<window::Vec2> move_to;
};
inline constexpr window::Vec2 kSplashSize{221.25f, 149.5f};
// The main window's default and smallest inner size at zoom 1: like every window size it is
// kept at its physical size, so in points it is divided by the zoom.
inline constexpr window::Vec2 kMainMinSize{400.0f, 320.0f};
// A size at zoom 1 in points at the zoom (at least 0.01).
window::Vec2 at_zoom(window::Vec2 size, float zoom);
// The main window's inner size in points at the zoom, from its size to restore (at zoom 1),
// never below the smallest size.
window::Vec2 main_restore_points(window::Vec2 restore_size, float zoom);
SplashCommands splash_step(const SplashInput& in, SplashState& st);

}  // namespace ui
