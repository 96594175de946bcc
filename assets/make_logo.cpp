// Draws the program's logo, assets/kavri-logo.png (1386 × 588 RGBA, transparent background):
// a record with the accent-coloured label, and the name in DejaVu Sans Bold beside it.
//   g++ -O2 -std=c++20 -I/usr/include/stb assets/make_logo.cpp -lstb -o /tmp/make_logo
//   /tmp/make_logo /usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf assets/kavri-logo.png
#include <stb_image_write.h>
#include <stb_truetype.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

// Builds the image in a float canvas, front layers last, then converts it to bytes and writes a
// PNG. Shapes, highlight and glyph pixels all reach the canvas through one blending function, so
// the order of drawing decides what covers what. The loaded font bytes must stay alive while
// glyphs are drawn, because stb_truetype reads from them through the font record. The exit code is
// 2 for a wrong argument count and 1 for an unusable font or a failed write.
constexpr int W = 1386, H = 588;
struct Rgb {
    float r, g, b;
};
constexpr Rgb kInk{40, 44, 60}, kGroove{62, 67, 88}, kAccent{230, 90, 40}, kShine{255, 255, 255};

std::vector<float> px(W* H * 4, 0.0f);  // premultiplied, 0..1

// Source-over blending on premultiplied values. Pixels off the canvas are dropped, so callers need
// no clipping of their own.
void over(int x, int y, Rgb c, float a) {
    if (x < 0 || y < 0 || x >= W || y >= H || a <= 0) return;
    a = std::min(a, 1.0f);
    float* p = &px[(static_cast<size_t>(y) * W + x) * 4];
    p[0] = c.r / 255 * a + p[0] * (1 - a);
    p[1] = c.g / 255 * a + p[1] * (1 - a);
    p[2] = c.b / 255 * a + p[2] * (1 - a);
    p[3] = a + p[3] * (1 - a);
}

// A ring between radii r0 and r1 around (cx, cy), edges smoothed over one pixel.
void ring(float cx, float cy, float r0, float r1, Rgb c, float alpha = 1.0f) {
    for (int y = static_cast<int>(cy - r1 - 2); y <= cy + r1 + 2; ++y)
        for (int x = static_cast<int>(cx - r1 - 2); x <= cx + r1 + 2; ++x) {
            // Distance is taken from the pixel's centre, so a pixel lying exactly on r1 gets
            // coverage 0.5. With r0 = 0 and a whole-number centre the nearest pixel has d = 0.71,
            // the inner factor clamps to 1 and the ring is a filled disc.
            const float d = std::hypot(x + 0.5f - cx, y + 0.5f - cy);
            const float a =
                std::clamp(r1 - d + 0.5f, 0.0f, 1.0f) * std::clamp(d - r0 + 0.5f, 0.0f, 1.0f);
            over(x, y, c, a * alpha);
        }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<unsigned char> ttf((std::istreambuf_iterator<char>(in)), {});
    stbtt_fontinfo font;
    if (ttf.empty() || !stbtt_InitFont(&font, ttf.data(), 0)) return 1;

    // The record.
    const float cx = 294, cy = 294;
    ring(cx, cy, 0, 280, kInk);
    // Eleven grooves, starting at radii 120 to 260; the last ends at 263, inside the 280 disc.
    for (float r = 120; r < 270; r += 14)
        ring(cx, cy, r, r + 3, kGroove);
    ring(cx, cy, 0, 104, kAccent);
    ring(cx, cy, 0, 14, kInk);
    // A highlight across the grooves.
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const float dx = x - cx, dy = y - cy, d = std::hypot(dx, dy);
            if (d < 110 || d > 275) continue;
            const float ang = std::atan2(dy, dx);
            // The doubled angle gives two opposite peaks, at -0.8 rad (upper right, as y grows
            // downwards) and half a turn on. Opacity climbs from 0 at the 0.85 cut to 0.10 at the
            // peak.
            const float band = std::cos(2 * (ang + 0.8f));
            if (band > 0.85f) over(x, y, kShine, (band - 0.85f) / 0.15f * 0.10f);
        }

    // The name.
    const float scale = stbtt_ScaleForPixelHeight(&font, 270);
    int ascent = 0, descent = 0, gap = 0;
    stbtt_GetFontVMetrics(&font, &ascent, &descent, &gap);
    // Descent is negative in font units, so this puts the middle of the ascent-to-descent span at
    // y = 294, level with the record.
    const float baseline = 294 + (ascent + descent) * scale / 2;
    float pen = 650;
    const char* name = "Kavri";
    for (const char* c = name; *c; ++c) {
        int adv = 0, lsb = 0, x0, y0, x1, y1;
        stbtt_GetCodepointHMetrics(&font, *c, &adv, &lsb);
        // The fraction of the pen goes into rasterising and the whole part into placing. The box
        // and the bitmap must use the same scale and shift to match in size.
        const float sx = pen - std::floor(pen);
        stbtt_GetCodepointBitmapBoxSubpixel(&font, *c, scale, scale, sx, 0, &x0, &y0, &x1, &y1);
        const int bw = x1 - x0, bh = y1 - y0;
        std::vector<unsigned char> glyph(static_cast<size_t>(bw) * bh);
        stbtt_MakeCodepointBitmapSubpixel(&font, glyph.data(), bw, bh, bw, scale, scale, sx, 0, *c);
        for (int y = 0; y < bh; ++y)
            for (int x = 0; x < bw; ++x)
                over(static_cast<int>(pen) + x0 + x, static_cast<int>(baseline) + y0 + y, kInk,
                     glyph[static_cast<size_t>(y) * bw + x] / 255.0f);
        pen += adv * scale;
        if (c[1]) pen += stbtt_GetCodepointKernAdvance(&font, c[0], c[1]) * scale;
    }
    // An accent stroke under the name.
    for (int y = 440; y < 456; ++y)
        for (int x = 658; x < static_cast<int>(pen) - 8; ++x)
            over(x, y, kAccent, 1.0f);

    // Straight alpha, 8 bits.
    std::vector<unsigned char> out(static_cast<size_t>(W) * H * 4);
    for (size_t i = 0; i < static_cast<size_t>(W) * H; ++i) {
        // Undoes the premultiplying: accent red at half cover is stored as 0.451, and 0.451 / 0.5
        // * 255 gives 230 back. Empty pixels skip the division by zero.
        const float a = px[i * 4 + 3];
        for (int k = 0; k < 3; ++k)
            out[i * 4 + k] = a > 0 ? static_cast<unsigned char>(std::lround(
                                         std::clamp(px[i * 4 + k] / a, 0.0f, 1.0f) * 255))
                                   : 0;
        out[i * 4 + 3] = static_cast<unsigned char>(std::lround(a * 255));
    }
    return stbi_write_png(argv[2], W, H, 4, out.data(), W * 4) ? 0 : 1;
}
