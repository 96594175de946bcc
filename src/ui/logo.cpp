/*
 * Decodes PNG bytes to RGBA pixels and scales such pixels down on the CPU. The two functions share
 * no state and pass failure on as an empty Image: decode_png returns one for unreadable data, and
 * shrink returns one for an empty source or target size. A caller can therefore chain them and
 * test the size once.
 */
#include "ui/logo.h"

#include <stb_image.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "dlog.h"

namespace ui {

Image decode_png(std::span<const std::uint8_t> png) {
    Image out;
    int w = 0, h = 0, n = 0;
    // Asking for 4 channels fixes the layout whatever the PNG holds; n only receives the file's
    // own count.
    std::unique_ptr<stbi_uc, void (*)(void*)> px(
        stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w, &h, &n, 4),
        stbi_image_free);
    if (!px) {
        dlog::warn("[ui] logo illisible : {}", stbi_failure_reason());
        return out;
    }
    out.w = w;
    out.h = h;
    out.rgba.assign(px.get(), px.get() + static_cast<size_t>(w) * h * 4);
    return out;
}

Image shrink(const Image& src, int w, int h) {
    Image out;
    if (src.w <= 0 || src.h <= 0 || w <= 0 || h <= 0) return out;
    out.w = w;
    out.h = h;
    out.rgba.resize(static_cast<size_t>(w) * h * 4);
    // Source pixels per output pixel: 1386 reduced to 400 gives sx = 3.465, so x = 1 covers 3.465
    // to 6.93 and weighs columns 3 to 6 by 0.535, 1, 1 and 0.93.
    const double sx = static_cast<double>(src.w) / w, sy = static_cast<double>(src.h) / h;
    for (int y = 0; y < h; ++y) {
        // Rounding may put the last y1 just past src.h, hence the clamp in the loop below.
        const double y0 = y * sy, y1 = (y + 1) * sy;
        for (int x = 0; x < w; ++x) {
            const double x0 = x * sx, x1 = (x + 1) * sx;
            double acc[4] = {0, 0, 0, 0}, area = 0;
            // Every source pixel the output pixel covers, weighted by the part it covers.
            for (int v = static_cast<int>(y0); v < std::min<double>(std::ceil(y1), src.h); ++v) {
                const double wy = std::min<double>(v + 1, y1) - std::max<double>(v, y0);
                for (int u = static_cast<int>(x0); u < std::min<double>(std::ceil(x1), src.w);
                     ++u) {
                    const double wgt = wy * (std::min<double>(u + 1, x1) - std::max<double>(u, x0));
                    const std::uint8_t* p = &src.rgba[(static_cast<size_t>(v) * src.w + u) * 4];
                    const double a = p[3] / 255.0;
                    acc[0] += p[0] * a * wgt;
                    acc[1] += p[1] * a * wgt;
                    acc[2] += p[2] * a * wgt;
                    acc[3] += a * wgt;
                    area += wgt;
                }
            }
            std::uint8_t* q = &out.rgba[(static_cast<size_t>(y) * w + x) * 4];
            const double alpha = area > 0 ? acc[3] / area : 0;
            // Dividing by the summed alpha undoes the weighting: opaque red beside an equal
            // transparent pixel stays 255 red, with alpha 128.
            for (int k = 0; k < 3; ++k)
                q[k] = acc[3] > 0 ? static_cast<std::uint8_t>(
                                        std::clamp(std::lround(acc[k] / acc[3]), 0L, 255L))
                                  : 0;
            q[3] = static_cast<std::uint8_t>(std::clamp(std::lround(alpha * 255), 0L, 255L));
        }
    }
    return out;
}

}  // namespace ui
