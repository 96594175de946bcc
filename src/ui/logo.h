#pragma once
// The program's logo: a 1386 × 588 RGBA PNG built into the program (assets/kavri-logo.png),
// decoded once and reduced to the size it is drawn at.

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

// The logo decoded (once, on first use); empty when it cannot be decoded.
const Image& logo_image();

// The image reduced to w × h by averaging the pixels each output pixel covers (colours
// weighted by their alpha, so transparent pixels lend no colour to the edges).
Image shrink(const Image& src, int w, int h);

}  // namespace ui
