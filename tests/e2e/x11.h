#pragma once
// What end-to-end tests need from the X server beyond xdotool: the pixels on screen, a window
// manager on the test's display, frame extents and the maximized state. libX11 is loaded at
// run time (the test binary does not link it); every call opens a connection of its own.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace test {

// Pixels of a screen rectangle, 0xRRGGBB each, row by row.
struct Shot {
    int w = 0, h = 0;
    std::vector<std::uint32_t> px;
    std::uint32_t at(int x, int y) const { return px[static_cast<size_t>(y * w + x)]; }
    // How many pixels have exactly this colour.
    size_t count(std::uint32_t rgb) const;
    // How many pixels are within tol of this colour on every channel.
    size_t count_near(std::uint32_t rgb, int tol) const;
    // Distinct colours (a blank picture has one or two).
    size_t colours() const;
    bool operator==(const Shot&) const = default;
    // Writes a PNG (for looking at a failure or a layout).
    bool save_png(const std::filesystem::path& p) const;
};

// What the screen shows in the rectangle (root window coordinates).
std::optional<Shot> capture(int x, int y, int w, int h);

// What the window's client area shows.
std::optional<Shot> shoot(unsigned long window);

// Saves the picture as $KAVRI_SHOTS/NAME.png when that variable is set, for looking at the steps
// of a test.
void keep(const std::optional<Shot>& shot, const std::string& name);

// Openbox on the current display ($DISPLAY), ended with the object.
class WindowManager {
  public:
    WindowManager();
    ~WindowManager();
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;
    // The window manager runs and announces itself on the root window.
    bool ok() const { return ok_; }

  private:
    pid_t pid_ = -1;
    bool ok_ = false;
    std::string cache_;  // its own XDG_CACHE_HOME
};

// A client window's area in root coordinates (xdotool misplaces framed windows).
struct Area {
    int x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Area&) const = default;
};
std::optional<Area> client_area(unsigned long window);
// The window is mapped and all its ancestors are (it can be seen, unless covered).
bool viewable(unsigned long window);
// What the screen shows of the area, or of the part of it that lies on the screen.
std::optional<Shot> capture_on_screen(const Area& a);

// _NET_FRAME_EXTENTS of a client window: left, right, top, bottom (none without a frame).
std::optional<std::array<long, 4>> frame_extents(unsigned long window);

// Asks the window manager to maximize or restore the window (_NET_WM_STATE).
bool set_maximized(unsigned long window, bool on);

}  // namespace test
