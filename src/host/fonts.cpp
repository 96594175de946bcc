#include "host/fonts.h"

#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include "dlog.h"

namespace host::detail {
namespace {

// Symbols the interface uses beyond Latin-1 (dashes, quotes, ellipsis, bullets, arrows, maths,
// geometric shapes, stars, notes, check marks).
constexpr const char* kSymbols =
    "–—‘’‚“”„…•·‹›«»€™"
    "←↑→↓↔↕⇐⇒"
    "−×÷±≤≥≠≈∞√"
    "■□▪▲△►▶▼▽◄◀●○◆◇"
    "★☆♪♫♩✓✔✗✘";

struct TtfFile {
    std::vector<unsigned char> bytes;
    bool loaded = false;
};

// Read once, never freed: atlases reference the bytes (FontDataOwnedByAtlas = false).
const std::vector<unsigned char>& ttf(Face face) {
    static std::mutex mu;
    static TtfFile* files = new TtfFile[2];
    std::lock_guard lock(mu);
    TtfFile& f = files[face == Face::Mono ? 1 : 0];
    if (!f.loaded) {
        f.loaded = true;
        const char* path = face == Face::Mono ? KAVRI_FONT_MONO_PATH : KAVRI_FONT_PATH;
        std::ifstream in(path, std::ios::binary);
        if (in) f.bytes.assign(std::istreambuf_iterator<char>(in), {});
        if (f.bytes.empty()) dlog::warn("[host] police illisible : {}", path);
    }
    return f.bytes;
}

}  // namespace

void build_glyph_ranges(const std::string& extra_text, ImVector<ImWchar>& out) {
    ImFontGlyphRangesBuilder b;
    static const ImWchar base[] = {0x0020, 0x00FF, 0x0100, 0x017F, 0};
    b.AddRanges(base);
    b.AddText(kSymbols);
    if (!extra_text.empty()) b.AddText(extra_text.data(), extra_text.data() + extra_text.size());
    out.clear();
    b.BuildRanges(&out);
}

void build_fonts(ImFontAtlas& atlas, const FontOptions& options, const ImWchar* ranges, float ppp) {
    atlas.Clear();
    for (const FontSpec& spec : options.fonts) {
        const auto& bytes = ttf(spec.face);
        const float px = std::max(1.0f, spec.size * ppp);
        if (bytes.empty()) {
            ImFontConfig cfg;
            cfg.SizePixels = px;
            atlas.AddFontDefault(&cfg);
            continue;
        }
        ImFontConfig cfg;
        cfg.FontDataOwnedByAtlas = false;
        // Glyphs are drawn at their rasterised size, so little oversampling is needed.
        cfg.OversampleH = 2;
        cfg.OversampleV = 1;
        atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(bytes.data()),
                                   static_cast<int>(bytes.size()), px, &cfg, ranges);
    }
    if (atlas.Fonts.empty()) atlas.AddFontDefault();
    atlas.Build();
}

}  // namespace host::detail
