#pragma once
// Font loading for the window host: the DejaVu files are read once and shared by every atlas.

#include <imgui.h>

#include "host/host.h"

namespace host::detail {

// The glyph ranges of the fonts: Latin-1, Latin Extended-A, the usual symbols and every
// character of extra_text.
void build_glyph_ranges(const std::string& extra_text, ImVector<ImWchar>& out);

// Clears atlas and adds the fonts of options rasterised at pixels per point ppp, then builds
// it (pixels only; uploading is the renderer's business). Falls back to ImGui's default font
// when a font file cannot be read.
void build_fonts(ImFontAtlas& atlas, const FontOptions& options, const ImWchar* ranges, float ppp);

}  // namespace host::detail
