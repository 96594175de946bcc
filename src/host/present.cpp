#include "host/present.h"

#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>
#include <string_view>
#include <vector>

// From GLFW's native access (glfw3native.h would also need the XRandR headers).
extern "C" {
Display* glfwGetX11Display(void);
::Window glfwGetX11Window(GLFWwindow* window);
}

namespace host::detail {
namespace {

class XPresenter final : public PartialPresenter {
  public:
    XPresenter(Display* d, ::Window w, Visual* visual, int depth)
        : d_(d), w_(w), visual_(visual), depth_(depth), gc_(XCreateGC(d, w, 0, nullptr)) {}
    ~XPresenter() override {
        if (gc_) XFreeGC(d_, gc_);
    }

    void present(int x, int y, int width, int height, int fb_height) override {
        if (width <= 0 || height <= 0 || !gc_) return;
        const size_t stride = static_cast<size_t>(width) * 4;
        pixels_.resize(stride * static_cast<size_t>(height));
        flipped_.resize(pixels_.size());
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        glPixelStorei(GL_PACK_ROW_LENGTH, 0);
        glReadBuffer(GL_BACK);
        glReadPixels(x, y, width, height, GL_BGRA, GL_UNSIGNED_BYTE, pixels_.data());
        // GL rows go up, X rows go down.
        for (int r = 0; r < height; ++r)
            std::memcpy(flipped_.data() + static_cast<size_t>(r) * stride,
                        pixels_.data() + static_cast<size_t>(height - 1 - r) * stride, stride);
        XImage* img =
            XCreateImage(d_, visual_, static_cast<unsigned>(depth_), ZPixmap, 0,
                         reinterpret_cast<char*>(flipped_.data()), static_cast<unsigned>(width),
                         static_cast<unsigned>(height), 32, static_cast<int>(stride));
        if (!img) return;
        img->byte_order = LSBFirst;  // the bytes as read: B, G, R, A
        XPutImage(d_, w_, gc_, img, 0, 0, x, fb_height - y - height, static_cast<unsigned>(width),
                  static_cast<unsigned>(height));
        img->data = nullptr;  // ours
        XDestroyImage(img);
        XFlush(d_);
    }

  private:
    Display* d_;
    ::Window w_;
    Visual* visual_;
    int depth_;
    GC gc_;
    std::vector<unsigned char> pixels_, flipped_;
};

}  // namespace

std::unique_ptr<PartialPresenter> PartialPresenter::create(GLFWwindow* w) {
    const char* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    if (!renderer) return nullptr;
    const std::string_view r(renderer);
    if (r.find("llvmpipe") == std::string_view::npos &&
        r.find("softpipe") == std::string_view::npos)
        return nullptr;
    Display* d = glfwGetX11Display();
    const ::Window xw = w ? glfwGetX11Window(w) : 0;
    if (!d || !xw) return nullptr;
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, xw, &a) || !a.visual) return nullptr;
    // Pixels are handed over as 32-bit B, G, R, A words: a true-colour visual of that layout.
    if ((a.depth != 24 && a.depth != 32) || a.visual->red_mask != 0xFF0000 ||
        a.visual->green_mask != 0x00FF00 || a.visual->blue_mask != 0x0000FF)
        return nullptr;
    return std::make_unique<XPresenter>(d, xw, a.visual, a.depth);
}

}  // namespace host::detail
