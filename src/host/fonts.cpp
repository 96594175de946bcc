#include "host/fonts.h"

#include <fstream>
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

// Drawn for a character that no font has.
constexpr ImWchar kMissingGlyph = 0x25A1;  // □

enum class File { Sans, Mono, Bold, Italic, Cjk, Count };

constexpr const char* path_of(File f) {
    switch (f) {
        case File::Sans:
            return KAVRI_FONT_PATH;
        case File::Mono:
            return KAVRI_FONT_MONO_PATH;
        case File::Bold:
            return KAVRI_FONT_BOLD_PATH;
        case File::Italic:
            return KAVRI_FONT_ITALIC_PATH;
        default:
            return KAVRI_FONT_CJK_PATH;
    }
}

// Read once, never freed: atlases reference the bytes (FontDataOwnedByAtlas = false).
const std::vector<unsigned char>& ttf(File file) {
    static std::mutex mu;
    static auto* files = new std::vector<unsigned char>[static_cast<size_t>(File::Count)];
    static bool loaded[static_cast<size_t>(File::Count)] = {};
    std::lock_guard lock(mu);
    const auto k = static_cast<size_t>(file);
    if (!loaded[k]) {
        loaded[k] = true;
        const char* path = path_of(file);
        std::ifstream in(path, std::ios::binary | std::ios::ate);
        if (in) {
            const std::streamoff size = in.tellg();
            in.seekg(0);
            if (size > 0) {
                files[k].resize(static_cast<size_t>(size));
                if (!in.read(reinterpret_cast<char*>(files[k].data()), size)) files[k].clear();
            }
        }
        if (files[k].empty()) dlog::warn("[host] police illisible : {}", path);
    }
    return files[k];
}

void add(ImFontAtlas& atlas, const std::vector<unsigned char>& bytes, float px, bool merge,
         int oversample_h, const ImWchar* ranges) {
    ImFontConfig cfg;
    cfg.FontDataOwnedByAtlas = false;
    cfg.MergeMode = merge;
    // Glyphs are drawn at their rasterised size, so little oversampling is needed.
    cfg.OversampleH = oversample_h;
    cfg.OversampleV = 1;
    atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(bytes.data()),
                               static_cast<int>(bytes.size()), px, &cfg, ranges);
}

}  // namespace

void build_glyph_ranges(const std::string& extra_text, std::span<const ImWchar> extra,
                        ImVector<ImWchar>& out) {
    ImFontGlyphRangesBuilder b;
    // Latin-1 only: every other script comes with the texts that use it, so that a rebuild
    // (each new character costs one glyph per font) stays short.
    static const ImWchar base[] = {0x0020, 0x00FF, 0};
    b.AddRanges(base);
    b.AddText(kSymbols);
    if (!extra_text.empty()) b.AddText(extra_text.data(), extra_text.data() + extra_text.size());
    for (ImWchar c : extra)
        b.AddChar(c);
    out.clear();
    b.BuildRanges(&out);
}

void build_fonts(ImFontAtlas& atlas, const FontOptions& options, const ImWchar* ranges, float ppp,
                 bool fallback) {
    atlas.Clear();
    const auto& sans = ttf(File::Sans);
    for (const FontSpec& spec : options.fonts) {
        const File own = spec.face == Face::Mono     ? File::Mono
                         : spec.face == Face::Bold   ? File::Bold
                         : spec.face == Face::Italic ? File::Italic
                                                     : File::Sans;
        const auto& bytes = ttf(own);
        const float px = std::max(1.0f, spec.size * ppp);
        bool have = !bytes.empty();
        if (have) add(atlas, bytes, px, false, 2, ranges);
        if (own != File::Sans && !sans.empty()) {
            add(atlas, sans, px, have, 2, ranges);
            have = true;
        }
        if (fallback) {
            if (const auto& cjk = ttf(File::Cjk); !cjk.empty()) {
                // Large glyphs: no horizontal oversampling, to keep the texture small.
                add(atlas, cjk, px, have, 1, ranges);
                have = true;
            }
        }
        if (!have) {
            ImFontConfig cfg;
            cfg.SizePixels = px;
            atlas.AddFontDefault(&cfg);
        }
    }
    if (atlas.Fonts.empty()) atlas.AddFontDefault();
    atlas.Build();
    for (ImFont* f : atlas.Fonts) {
        if (!f->FindGlyphNoFallback(kMissingGlyph)) continue;
        f->FallbackChar = kMissingGlyph;
        f->BuildLookupTable();
    }
}

}  // namespace host::detail
