#include "host/present.h"

#include "host/blend.h"

#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdint>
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

    void present(int x, int y, int width, int height, int fb_height,
                 const Overlay* overlay) override {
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
        if (overlay) compose(*overlay, x, fb_height - y - height, width, height);
        // Described in place (XInitImage allocates nothing, unlike XCreateImage).
        XImage img{};
        img.width = width;
        img.height = height;
        img.format = ZPixmap;
        img.data = reinterpret_cast<char*>(flipped_.data());
        img.byte_order = LSBFirst;  // the bytes as read: B, G, R, A
        img.bitmap_unit = 32;
        img.bitmap_bit_order = LSBFirst;
        img.bitmap_pad = 32;
        img.depth = depth_;
        img.bytes_per_line = static_cast<int>(stride);
        img.bits_per_pixel = 32;
        img.red_mask = visual_->red_mask;
        img.green_mask = visual_->green_mask;
        img.blue_mask = visual_->blue_mask;
        if (!XInitImage(&img)) return;
        XPutImage(d_, w_, gc_, &img, 0, 0, x, fb_height - y - height, static_cast<unsigned>(width),
                  static_cast<unsigned>(height));
        XFlush(d_);
    }

  private:
    // The overlay over the flipped pixels of the rectangle whose top-left pixel is (x, top).
    void compose(const Overlay& o, int x, int top, int width, int height) {
        const int c0 = std::max(o.x, x), c1 = std::min(o.x + o.cols, x + width);
        const int r0 = std::max(o.y, top), r1 = std::min(o.y + o.rows, top + height);
        if (c0 >= c1 || r0 >= r1 || !o.px) return;
        auto* dst = reinterpret_cast<std::uint32_t*>(flipped_.data());
        for (int c = c0; c < c1; ++c) {
            const std::uint32_t* src =
                o.px + static_cast<size_t>(c - o.x) * static_cast<size_t>(o.rows) + (r0 - o.y);
            std::uint32_t* out = dst + static_cast<size_t>(r0 - top) * size_t(width) + (c - x);
            for (int r = r0; r < r1; ++r, ++src, out += width) {
                const std::uint32_t p = *src;
                if (p == 0) continue;
                // R, G, B, A in memory as the overlay holds them; B, G, R, A as read.
                const std::uint32_t bgra =
                    (p & 0xFF00FF00u) | ((p >> 16) & 0xFFu) | ((p & 0xFFu) << 16);
                *out = over_premultiplied(bgra, *out);
            }
        }
    }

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
