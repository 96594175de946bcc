#pragma once
// Font loading for the window host: the font files are read once, when first needed, and
// shared by every atlas.

#include <imgui.h>

#include <span>

#include "host/host.h"

namespace host::detail {

// The glyph ranges of the fonts: Latin-1, the usual symbols, every character of extra_text
// and the code points of extra (sorted).
void build_glyph_ranges(const std::string& extra_text, std::span<const ImWchar> extra,
                        ImVector<ImWchar>& out);

// Clears atlas and adds the fonts of options rasterised at pixels per point ppp, then builds
// it (pixels only; uploading is the renderer's business). Each font takes what its own face
// lacks from DejaVu Sans and, with fallback, from the installed CJK font. A character no font
// has is drawn as a box (□). Falls back to ImGui's default font when a font file cannot be
// read (which is logged once per file).
void build_fonts(ImFontAtlas& atlas, const FontOptions& options, const ImWchar* ranges, float ppp,
                 bool fallback);

}  // namespace host::detail
