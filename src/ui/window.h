#pragma once
// Window geometry: window.json (positions and inner sizes by window name) and the per-frame
// check that keeps it current, plus placement on the virtual screen. UI thread only.
//
// Units are points at zoom 1: what the toolkit reports in points multiplied by its zoom.

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ui::window {

using Vec2 = std::array<float, 2>;

struct WindowState {
    Vec2 position{};
    Vec2 inner_size{};
    bool operator==(const WindowState&) const = default;
};

using WindowMap = std::map<std::string, WindowState>;

// A window's geometry slots, updated only by sync_window.
struct Slots {
    std::optional<Vec2> position;
    std::optional<Vec2> inner_size;
    std::optional<float> zoom;
};

struct Rect {
    float x = 0, y = 0, w = 0, h = 0;
};

// What the toolkit reports of one window this frame (points at the current zoom); each value
// may be unknown.
struct ViewportInfo {
    std::optional<Rect> outer;
    std::optional<Rect> inner;
    std::optional<float> native_ppp;
    std::optional<bool> minimized;
    std::optional<bool> fullscreen;
    std::optional<Vec2> monitor_size;
    float zoom = 1.0f;
};

// Commands sync_window asks the toolkit to apply after the frame (points at the current zoom).
struct Commands {
    std::optional<Vec2> inner_size;
    std::optional<Vec2> position;
};

// The virtual screen in physical pixels (bounding box of every monitor), when known.
struct VirtualScreen {
    float x = 0, y = 0, w = 0, h = 0;
};

std::optional<std::filesystem::path> window_file();

// The largest size, and the farthest place from the origin, a saved geometry may give (the
// window system refuses windows of 32,768 pixels; this leaves room for a scale of 2 and
// more). Every entry read is brought within it.
inline constexpr float kMaxExtent = 8192.0f;
WindowState capped(WindowState s);
// A saved geometry the screens can show: capped, the size no larger than the virtual screen
// (`bounds`, in the same units) less room for the frame, the place fitted with fit_coord.
// Without bounds only the cap applies.
WindowState fit_to_screen(WindowState s, const std::optional<Rect>& bounds);
// The text is window.json in one of its forms (entries may still be invalid).
bool usable_window_text(std::string_view text);
// Start-up, before the file is first read: a window.json that exists and is in none of its
// forms is renamed window.json.bad (replacing an older one) and a warning is logged. True
// when it was set aside.
bool set_aside_unusable();
WindowMap load_windows(float startup_scale);
WindowMap parse_windows(std::string_view text, float startup_scale);
std::string dump_windows(const WindowMap& map);
void save_window(const std::string& name, const WindowState& state, float startup_scale);
bool valid_window(const WindowState& s);
float fit_coord(float v, float size, float min, float span);
std::optional<Rect> screen_bounds(float scale, float startup_scale,
                                  const std::optional<VirtualScreen>& screen);
void win_log(std::string_view name, std::string_view message);

// The per-frame check of one window. `screen` is the virtual screen in pixels.
Commands sync_window(std::string_view name, const ViewportInfo& info,
                     const std::optional<VirtualScreen>& screen, float startup_scale, Slots& slots);

}  // namespace ui::window
