#pragma once
// Premultiplied-alpha drawing inside an ImGui draw list: vertices added between
// begin_premultiplied and end_premultiplied carry premultiplied colours and are blended with
// (ONE, ONE_MINUS_SRC_ALPHA) instead of ImGui's straight alpha. Paint callbacks: they run when
// the window is rendered; a headless host records them only.

#include <imgui.h>

#include <algorithm>
#include <cstdint>

namespace host {

// Premultiplied `src` over `dst` (four 8-bit channels in either byte order), each channel
// rounded as a GPU's (ONE, ONE_MINUS_SRC_ALPHA) blending does; alpha is the top byte.
inline std::uint32_t over_premultiplied(std::uint32_t src, std::uint32_t dst) {
    const std::uint32_t a = src >> 24;
    if (a == 255 || dst == 0) return src;
    const std::uint32_t inv = 255 - a;
    std::uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        const std::uint32_t x = ((dst >> shift) & 255u) * inv + 128;
        const std::uint32_t v = ((src >> shift) & 255u) + ((x + (x >> 8)) >> 8);
        out |= std::min(v, 255u) << shift;
    }
    return out;
}

void begin_premultiplied(ImDrawList& dl);
void end_premultiplied(ImDrawList& dl);

}  // namespace host
