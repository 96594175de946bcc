#pragma once
// The program's logo: a 1386 × 588 RGBA PNG built into the program (assets/kavri-logo.png),
// decoded once and reduced to the size it is drawn at.

#include <imgui.h>

#include <cstdint>
#include <span>
#include <vector>

namespace ui {

std::span<const std::uint8_t> logo_png();

// Straight-alpha RGBA pixels, rows top to bottom.
struct Image {
    int w = 0, h = 0;
    std::vector<std::uint8_t> rgba;
};

// A PNG decoded to RGBA; empty (with a warning in the log) when it cannot be decoded.
Image decode_png(std::span<const std::uint8_t> png);

// The splash's logo while the splash shows: the picture decoded once, and its texture made at
// the pixel size it is drawn at. Both are freed when the splash ends.
struct SplashLogo {
    bool decoded = false;
    Image picture;
    ImTextureID tex = nullptr;
    int px_w = 0, px_h = 0;
};

// The image reduced to w × h by averaging the pixels each output pixel covers (colours
// weighted by their alpha, so transparent pixels lend no colour to the edges).
Image shrink(const Image& src, int w, int h);

}  // namespace ui
