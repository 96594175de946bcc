#pragma once
// Presenting only part of a window. With a software GL renderer (Mesa's llvmpipe, as on a
// machine without a GPU) the back buffer lives in memory: it is never swapped, so it keeps
// its pixels from frame to frame, and a changed rectangle is read back and put on the window
// by itself. A frame that changed a little is then drawn and sent a little.

#include <memory>

#include "host/host.h"

struct GLFWwindow;

namespace host::detail {

class PartialPresenter {
  public:
    // None when the window's renderer is not a software one or the window system does not
    // take the pixels as read (its GL context must be current).
    static std::unique_ptr<PartialPresenter> create(GLFWwindow* w);
    virtual ~PartialPresenter() = default;

    // Puts the rectangle of the back buffer (framebuffer pixels, origin at the bottom left,
    // fb_height the framebuffer's height) on the window, with the overlay's pixels composed
    // over it where they meet.
    virtual void present(int x, int y, int width, int height, int fb_height,
                         const Overlay* overlay = nullptr) = 0;
};

}  // namespace host::detail
