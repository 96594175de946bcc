#pragma once
// What a headless window drew in its last frame, read back from its draw data: the glyphs
// with their places and colours, text found among them, and the colours of solid shapes
// around a point. Also the texts a frame lays out, through the toolkit's own text capture.

#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/host.h"

namespace test {

struct DrawnGlyph {
    unsigned cp = 0;
    ImVec2 min, max;
    ImU32 col = 0;
    ImVec2 pen;         // where the glyph's advance starts (left, top of the line)
    float advance = 0;  // the pen's move past it
    float blank = 0;    // a blank's advance in its font
    const ImFont* font = nullptr;
};

// Every glyph of the window's last frame, in drawing order (a text's glyphs follow each
// other; blanks draw nothing). Read it before the next frame: the atlas may grow between
// frames.
inline std::vector<DrawnGlyph> drawn_glyphs(host::Window& w) {
    ImGuiContext* prev = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(w.context());
    struct Known {
        const ImFontGlyph* g;
        const ImFont* f;
    };
    std::map<std::pair<float, float>, Known> by_uv;
    for (ImFont* f : ImGui::GetIO().Fonts->Fonts)
        for (const ImFontGlyph& g : f->Glyphs)
            if (g.Visible) by_uv[{g.U0, g.V0}] = {&g, f};
    std::vector<DrawnGlyph> out;
    const ImDrawData* dd = ImGui::GetDrawData();
    for (int l = 0; dd && dd->Valid && l < dd->CmdListsCount; ++l) {
        const ImVector<ImDrawVert>& v = dd->CmdLists[l]->VtxBuffer;
        for (int i = 0; i + 3 < v.Size; ++i) {
            auto it = by_uv.find({v[i].uv.x, v[i].uv.y});
            // A glyph is one quad: top-left, top-right, bottom-right, bottom-left.
            if (it == by_uv.end() || v[i + 1].pos.y != v[i].pos.y || v[i + 3].pos.x != v[i].pos.x ||
                v[i + 2].uv.x == v[i].uv.x)
                continue;
            const ImFontGlyph& g = *it->second.g;
            const ImFont& f = *it->second.f;
            // The quad may be scaled from the font's size.
            const float scale = g.X1 != g.X0 ? (v[i + 2].pos.x - v[i].pos.x) / (g.X1 - g.X0) : 1.0f;
            const ImFontGlyph* sp = f.FindGlyphNoFallback(' ');
            out.push_back({g.Codepoint, v[i].pos, v[i + 2].pos, v[i].col,
                           ImVec2(v[i].pos.x - g.X0 * scale, v[i].pos.y - g.Y0 * scale),
                           g.AdvanceX * scale, sp ? sp->AdvanceX * scale : 0.0f, &f});
            i += 3;
        }
    }
    ImGui::SetCurrentContext(prev);
    return out;
}

// The glyphs of the first drawing of `text` (blanks ignored), or none.
inline std::optional<std::vector<DrawnGlyph>> find_drawn(const std::vector<DrawnGlyph>& glyphs,
                                                         const std::string& text) {
    std::vector<unsigned> want;
    for (const char* p = text.c_str(); *p;) {
        unsigned c = 0;
        p += ImTextCharFromUtf8(&c, p, nullptr);
        if (c != ' ') want.push_back(c);
    }
    for (size_t i = 0; !want.empty() && i + want.size() <= glyphs.size(); ++i) {
        size_t k = 0;
        while (k < want.size() && glyphs[i + k].cp == want[k])
            ++k;
        if (k == want.size())
            return std::vector<DrawnGlyph>(glyphs.begin() + static_cast<long>(i),
                                           glyphs.begin() + static_cast<long>(i + k));
    }
    return std::nullopt;
}

// The centre of the first drawing of `text`.
inline std::optional<ImVec2> drawn_centre(host::Window& w, const std::string& text) {
    auto g = find_drawn(drawn_glyphs(w), text);
    if (!g) return std::nullopt;
    return ImVec2((g->front().min.x + g->back().max.x) / 2,
                  (g->front().min.y + g->back().max.y) / 2);
}

// Colours (visible ones, untextured) of the shape vertices within r points of c.
inline std::vector<ImU32> solid_colours_near(host::Window& w, ImVec2 c, float r) {
    ImGuiContext* prev = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(w.context());
    const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
    std::vector<ImU32> out;
    const ImDrawData* dd = ImGui::GetDrawData();
    for (int l = 0; dd && dd->Valid && l < dd->CmdListsCount; ++l)
        for (const ImDrawVert& v : dd->CmdLists[l]->VtxBuffer)
            if (v.uv.x == white.x && v.uv.y == white.y && (v.col >> IM_COL32_A_SHIFT) != 0 &&
                std::hypot(v.pos.x - c.x, v.pos.y - c.y) <= r)
                out.push_back(v.col);
    ImGui::SetCurrentContext(prev);
    return out;
}

// The texts of the window's last frame, one per run of glyphs on one line (blanks restored
// from the pen's position), in drawing order.
inline std::vector<std::string> drawn_lines(host::Window& w) {
    std::vector<std::string> out;
    const DrawnGlyph* prev = nullptr;
    for (const DrawnGlyph& g : drawn_glyphs(w)) {
        const float next_pen = prev ? prev->pen.x + prev->advance : 0.0f;
        if (!prev || std::abs(g.pen.y - prev->pen.y) > 1.0f || g.pen.x < next_pen - 1.0f ||
            g.blank <= 0.0f) {
            out.emplace_back();
        } else {
            const int blanks = static_cast<int>(std::lround((g.pen.x - next_pen) / g.blank));
            out.back().append(static_cast<size_t>(std::max(blanks, 0)), ' ');
        }
        char buf[5] = {};
        ImTextCharToUtf8(buf, g.cp);
        out.back() += buf;
        prev = &g;
    }
    return out;
}

}  // namespace test
