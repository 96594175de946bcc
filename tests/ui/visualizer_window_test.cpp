// The visualizer window in headless frames with a scripted tap: what each view draws, the
// cutoff slider, and the LIVE scope's feed, cursor and columns.
#include <gtest/gtest.h>

#include <imgui.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <random>

#include "ui/drawn.h"
#include "ui/screen.h"
#include "util/fs.h"

namespace {

// An engine whose tap is scripted: window_into gives `level` (or `samples` when set); each
// drain hands out the next chunk; `cannot` makes it a backend that cannot drain.
class TapBackend : public test::FakeBackend {
  public:
    float level = 0.0f;
    std::vector<float> samples;
    std::deque<std::vector<float>> chunks;
    bool restart_next = false;
    bool cannot = false;
    std::uint64_t produced_count = 0;
    std::uint32_t sample_rate = 48000;
    std::uint16_t ch = 2;
    std::vector<std::size_t> window_calls;
    int drains = 0;

    void window_into(std::size_t n, std::vector<float>& out) override {
        window_calls.push_back(n);
        if (!samples.empty()) {
            out = samples;
            return;
        }
        out.assign(n, level);
    }
    backend::Drain drain_frames_into(std::uint64_t c, std::vector<float>& out) override {
        ++drains;
        out.clear();
        if (cannot) return {c, false, true};
        const bool restarted = restart_next;
        restart_next = false;
        if (restarted) c = 0;
        if (!chunks.empty()) {
            out = chunks.front();
            chunks.pop_front();
        }
        return {c + out.size(), restarted};
    }
    std::uint64_t produced() override { return produced_count; }
    std::uint16_t channels() override { return ch; }
    std::uint32_t rate() override { return sample_rate; }
};

constexpr const char* kVisId = "Kavri-visualizer";

struct VisScreen : test::Screen {
    TapBackend* tap;
    explicit VisScreen(std::uint8_t mode) : Screen(1) {
        auto e = std::make_unique<TapBackend>();
        tap = e.get();
        rig.eng = e.get();
        app.player = std::move(e);
        app.settings.vis_mode = mode;
        app.win(ui::Win::Visualizer).open = true;
        frame();
        frame();
    }
    host::Window& vis() { return *h.window(kVisId); }
    ui::LiveState& live() { return app.vis.live; }
    // Vertices of the visualizer's last frame inside the drawing area.
    std::vector<ImDrawVert> area_vertices() {
        std::vector<ImDrawVert> out;
        ImGuiContext* prev = ImGui::GetCurrentContext();
        ImGui::SetCurrentContext(vis().context());
        const ImDrawData* dd = ImGui::GetDrawData();
        const ui::VisArea a = app.vis.area;
        for (int l = 0; dd && l < dd->CmdListsCount; ++l)
            for (const ImDrawVert& v : dd->CmdLists[l]->VtxBuffer)
                if (v.pos.y > a.top + 0.5f && v.pos.y <= a.bottom + 2 && v.pos.x >= a.left - 2)
                    out.push_back(v);
        ImGui::SetCurrentContext(prev);
        return out;
    }
    // Drawn by a software rasteriser (the host taking overlays or not): a first frame, then
    // three more, 1/60 s apart, with the texture calls of the first forgotten.
    void software_frames(bool overlays) {
        h.set_software_rendered(true, overlays);
        frame();
        h.clear_texture_calls();
        for (int k = 0; k < 3; ++k) {
            rig.advance(1.0 / 60);
            frame();
        }
    }
    void click_vis(ImVec2 at) {
        h.mouse_move(vis(), at);
        frame();
        h.mouse_button(vis(), 0, true);
        frame();
        h.mouse_button(vis(), 0, false);
        frame();
    }
};

bool finite(const ImDrawVert& v) {
    return std::isfinite(v.pos.x) && std::isfinite(v.pos.y);
}

}  // namespace

TEST(VisualizerWindow, WaveformAtMiddleAndFullScale) {
    struct Case {
        float level, expect;  // the drawn level
    };
    for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{-1, -1}, Case{3, 1}, Case{-7, -1},
                          Case{std::numeric_limits<float>::quiet_NaN(), 0},
                          Case{std::numeric_limits<float>::infinity(), 1}}) {
        VisScreen s(0);
        s.tap->level = c.level;
        s.frame();
        const ui::VisArea a = s.app.vis.area;
        const float mid = (a.top + a.bottom) / 2, h = a.bottom - a.top;
        const auto& pts = s.app.vis.points;
        ASSERT_EQ(pts.size(), 1024u);
        EXPECT_FLOAT_EQ(pts.front().x, a.left);
        EXPECT_FLOAT_EQ(pts.back().x, a.right);
        for (const ImVec2& p : pts)
            ASSERT_NEAR(p.y, mid - 0.48f * h * c.expect, 1e-3f) << c.level;
        for (const auto& v : s.area_vertices())
            ASSERT_TRUE(finite(v));
    }
}

TEST(VisualizerWindow, LowpassLanesRawAboveFiltered) {
    VisScreen s(1);
    // A square wave of ±1 at 6 kHz: the raw lane reaches both edges, the 500 Hz lane stays
    // near its middle.
    s.tap->samples.resize(1024);
    for (size_t i = 0; i < 1024; ++i)
        s.tap->samples[i] = (i / 4) % 2 ? 1.0f : -1.0f;
    s.frame();
    const ui::VisArea a = s.app.vis.area;
    const float lane = ((a.bottom - a.top) - 8) / 2;
    const float mid1 = a.top + 8 + lane + lane / 2;
    ASSERT_EQ(s.app.vis.filtered.size(), 1024u);
    float far = 0;
    const auto& pts = s.app.vis.points;  // the last trace drawn: the filtered lane
    for (size_t j = 0; j < pts.size(); ++j) {
        EXPECT_GE(pts[j].y, a.top + 8 + lane - 1e-3f);
        if (j >= 256) far = std::max(far, std::fabs(pts[j].y - mid1));  // past the start
    }
    EXPECT_LT(far, 0.48f * lane * 0.2f);
    // The raw lane reached the top of lane 0.
    bool top_reached = false;
    for (const auto& v : s.area_vertices())
        top_reached |= std::fabs(v.pos.y - (a.top + 4 + lane / 2 - 0.48f * lane)) < 1.6f;
    EXPECT_TRUE(top_reached);
}

TEST(VisualizerWindow, SpectrumLinesAndUnknownModeDrawsNoTrace) {
    VisScreen s(2);
    auto& bands = s.app.main_view.spectrum_bands;
    std::fill(bands.begin(), bands.end(), 0.0f);
    bands[10] = 1.0f;  // decays to 0.85 in the frame's spectrum step (nothing plays)
    s.frame();
    const ui::VisArea a = s.app.vis.area;
    const float x = a.left + (10.0f / 40) * (a.right - a.left) + 0.5f;
    const float y = a.bottom - 0.95f * 0.85f * (a.bottom - a.top);
    bool found = false;
    for (const auto& v : s.area_vertices())
        found |= std::fabs(v.pos.x - x) < 1.0f && std::fabs(v.pos.y - y) < 1.0f;
    EXPECT_TRUE(found);

    VisScreen none(9);
    none.tap->level = 0.5f;
    none.frame();
    EXPECT_TRUE(none.area_vertices().empty());
    EXPECT_EQ(none.app.settings.vis_mode, 9);
}

TEST(VisualizerWindow, CutoffSliderEndsAndNoSave) {
    VisScreen s(1);
    const auto state = s.rig.home.config() / "playlist.json";
    const bool existed = test::saved_exists(state);
    const std::string before = existed ? test::read_file(state) : "";
    const host::Rect r = s.app.vis.cutoff_rect;
    s.click_vis({r.min.x + 1, (r.min.y + r.max.y) / 2});
    EXPECT_FLOAT_EQ(s.app.settings.vis_cutoff, 20.0f);
    s.click_vis({r.max.x - 1, (r.min.y + r.max.y) / 2});
    EXPECT_FLOAT_EQ(s.app.settings.vis_cutoff, 16000.0f);
    EXPECT_EQ(test::saved_exists(state), existed);
    if (existed) {
        EXPECT_EQ(test::read_file(state), before);
    }
}

// ------------------------------------------------------------------ LIVE columns

namespace {

ui::Color32 kAccent{200, 100, 40, 255};

struct Lane {
    ui::Mesh trace, glow;
    std::vector<visualizer::Column> cols;
    void run(const visualizer::Scope& s, ui::ScopeLane l) {
        trace.clear();
        glow.clear();
        ui::vis_scope_bins::add(trace, glow, s, kAccent, l, cols);
    }
};

ui::ScopeLane lane_of(float width, double cursor, float persist = 1.8f, float floor = 0.1f,
                      float glow = 0.16f) {
    ui::ScopeLane l;
    l.left = 100;
    l.right = 100 + width;
    l.top = 10;
    l.bottom = 110;
    l.cursor = cursor;
    l.rate = 48000;
    l.persist_secs = persist;
    l.persist_floor = floor;
    l.glow = glow;
    return l;
}

visualizer::Scope scope_of(std::uint64_t samples, float v = 0.5f) {
    visualizer::Scope s;
    for (std::uint64_t i = 0; i < samples; ++i)
        s.push(i % 2 ? v : -v);
    return s;
}

ImU32 col_of(const ui::Mesh& m, size_t quad) {
    return m.quads[quad].col;
}

}  // namespace

TEST(LiveColumns, OnePerPixelNewestAtTheRight) {
    EXPECT_EQ(ui::vis_scope_bins::buckets_per_column(48000, 600), 8u);  // spc 512
    EXPECT_EQ(ui::vis_scope_bins::buckets_per_column(48000, 100000), 1u);
    EXPECT_EQ(ui::vis_scope_bins::buckets_per_column(0, 1), 1u);
    // The newest column (the one the cursor is in) holds a few samples.
    const auto s = scope_of(48000 * 8 + 100);
    Lane l;
    l.run(s, lane_of(600, double(s.total())));
    ASSERT_EQ(l.trace.quads.size(), 600u);             // every pixel of the plot holds a column
    EXPECT_FLOAT_EQ(l.trace.quads.back().x1, 700.0f);  // newest at the edge
    EXPECT_FLOAT_EQ(l.trace.quads[0].x0, 100.0f);
    // Each column spans its min to max: ±0.5 of a 100-point lane.
    EXPECT_FLOAT_EQ(l.trace.quads[0].y0, 60 - 24.0f);
    EXPECT_FLOAT_EQ(l.trace.quads[0].y1, 60 + 24.0f);
    // At 1.5 pixels per point each column is one pixel: 900 columns of 2/3 point.
    auto hi = lane_of(600, double(s.total()));
    hi.ppp = 1.5f;
    l.run(s, hi);
    EXPECT_EQ(l.trace.quads.size(), 900u);
    EXPECT_NEAR(l.trace.quads[0].x1 - l.trace.quads[0].x0, 1 / 1.5f, 1e-4f);
    // A 1-pixel plot, and one narrower than a pixel, still get the newest column at the edge.
    for (float w : {1.0f, 0.3f}) {
        l.run(s, lane_of(w, double(s.total())));
        ASSERT_EQ(l.trace.quads.size(), 1u) << w;
        EXPECT_FLOAT_EQ(l.trace.quads[0].x1, std::round(100 + w));
    }
    // Samples beyond the cursor stay hidden.
    l.run(s, lane_of(600, double(s.total()) - 512 * 10));
    EXPECT_EQ(l.trace.quads.size(), 600u);
    const auto flat = scope_of(64 * 8 * 5);
    l.run(flat, lane_of(600, 0));
    EXPECT_EQ(l.trace.quads.size(), 1u);  // column 0 only
}

TEST(LiveColumns, FadeNewestAndGlow) {
    const auto s = scope_of(48000 * 8 + 100);
    const double cur = double(s.total());
    struct Case {
        float persist, floor, glow;
        bool fades;
    };
    for (const Case& c : {Case{1.8f, 0.1f, 0.16f, true}, Case{0, 0.1f, 0.16f, false},
                          Case{1.8f, 1.0f, 0.16f, false}, Case{1.8f, 0.1f, 0, true}}) {
        SCOPED_TRACE(testing::Message() << c.persist << " " << c.floor << " " << c.glow);
        Lane l;
        l.run(s, lane_of(600, cur, c.persist, c.floor, c.glow));
        const size_t n = l.trace.quads.size();
        ASSERT_EQ(n, 600u);
        // The three newest columns: faded like the others, then opaque and 90 brighter.
        for (size_t q = n - 3; q < n; ++q) {
            const float age = float(n - 1 - q);
            const float m =
                c.persist <= 0
                    ? 1.0f
                    : c.floor + (1 - c.floor) * std::exp(-age * (512 / 48000.0f) / c.persist);
            auto lift = [&](int v) { return std::min(int(m * v + 0.5f) + 90, 255); };
            EXPECT_EQ(col_of(l.trace, q), IM_COL32(lift(200), lift(100), lift(40), 255)) << age;
        }
        EXPECT_EQ(col_of(l.trace, n - 1), IM_COL32(255, 190, 130, 255));
        const ImU32 fourth = col_of(l.trace, n - 4), oldest = col_of(l.trace, 0);
        if (c.fades) {
            EXPECT_NE(oldest, fourth);
            // Age 599 columns of 512 samples at 48 kHz: 6.39 s, e^(−6.39/1.8) ≈ 0.029.
            const float m = 0.1f + 0.9f * std::exp(-599 * (512 / 48000.0f) / 1.8f);
            EXPECT_EQ(oldest, IM_COL32(int(m * 200 + 0.5f), int(m * 100 + 0.5f), int(m * 40 + 0.5f),
                                       int(m * 255 + 0.5f)));
        } else {
            EXPECT_EQ(oldest, IM_COL32(200, 100, 40, 255));
            EXPECT_EQ(fourth, oldest);
        }
        if (c.glow == 0) {
            EXPECT_TRUE(l.glow.quads.empty());
        } else {
            ASSERT_EQ(l.glow.quads.size(), l.trace.quads.size());
            // One pixel larger on every side, within the lane.
            EXPECT_FLOAT_EQ(l.glow.quads[0].x0, l.trace.quads[0].x0 - 1);
            EXPECT_FLOAT_EQ(l.glow.quads[0].x1, l.trace.quads[0].x1 + 1);
            EXPECT_FLOAT_EQ(l.glow.quads[0].y0, l.trace.quads[0].y0 - 1);
        }
    }
}

TEST(LiveColumns, NaNAndLoudSamplesStayInTheLane) {
    visualizer::Scope s;
    for (int i = 0; i < 64 * 20; ++i)
        s.push(i < 64 * 10 ? std::numeric_limits<float>::quiet_NaN()
                           : (i % 2 ? std::numeric_limits<float>::infinity() : -5.0f));
    Lane l;
    l.run(s, lane_of(600, double(s.total())));
    ASSERT_FALSE(l.trace.quads.empty());
    for (const auto& q : l.trace.quads) {
        ASSERT_TRUE(std::isfinite(q.y0) && std::isfinite(q.y1));
        EXPECT_GE(q.y0, 10.0f);
        EXPECT_LE(q.y1, 110.0f);
    }
}

// ------------------------------------------------------------------ LIVE image

namespace {

// The meshes painted as the GPU does, one rectangle after another over every pixel whose
// centre it holds, each channel rounded: out = src + dst·(255 − src alpha)/255.
std::vector<std::uint32_t> painted(const ui::LiveImage& img,
                                   std::initializer_list<const ui::Mesh*> meshes) {
    std::vector<std::uint32_t> px(img.px.size(), 0);
    for (const ui::Mesh* m : meshes)
        for (const ui::Quad& q : m->quads) {
            // Every pixel near the rectangle is tried.
            auto near = [&](float lo, float hi, int origin, int n) {
                const int a = std::max(int(std::floor(lo * img.ppp)) - origin - 1, 0);
                return std::pair{a, std::min(int(std::ceil(hi * img.ppp)) - origin + 1, n)};
            };
            const auto [c0, c1] = near(q.x0, q.x1, img.x0, img.cols);
            const auto [r0, r1] = near(q.y0, q.y1, img.y0, img.rows);
            for (int c = c0; c < c1; ++c)
                for (int r = r0; r < r1; ++r) {
                    const double x = (img.x0 + c + 0.5) / img.ppp, y = (img.y0 + r + 0.5) / img.ppp;
                    if (x < q.x0 || x >= q.x1 || y < q.y0 || y >= q.y1) continue;
                    std::uint32_t& d = px[std::size_t(c) * img.rows + r];
                    const double keep = (255 - (q.col >> 24)) / 255.0;
                    std::uint32_t out = 0;
                    for (int sh = 0; sh < 32; sh += 8) {
                        const double v = ((q.col >> sh) & 255) + ((d >> sh) & 255) * keep;
                        out |= std::uint32_t(std::min(std::floor(v + 0.5), 255.0)) << sh;
                    }
                    d = out;
                }
        }
    return px;
}

// A scope whose columns all differ: a seeded random walk of levels.
visualizer::Scope varied_scope(std::uint64_t samples) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> d(-1.2f, 1.2f);
    visualizer::Scope s;
    float level = 0.3f;
    for (std::uint64_t i = 0; i < samples; ++i) {
        if (i % 300 == 0) level = d(rng);
        s.push(i % 2 ? level : level * 0.2f);
    }
    return s;
}

}  // namespace

TEST(LiveImage, PaintsTheColumnsAsTheRasteriserWould) {
    // Glow under trace, one rectangle: the trace over the glow, each channel rounded.
    ui::LiveImage one;
    one.reset(0, 0, 4, 4, 1.0f);
    ui::Mesh g, t;
    ui::vis_scope_bins::quad(g, 0.2f, 0.2f, 2.6f, 1.4f, IM_COL32(40, 20, 10, 64));
    ui::vis_scope_bins::quad(t, 1.0f, 0.0f, 2.0f, 3.0f, IM_COL32(100, 50, 25, 128));
    ui::vis_scope_bins::raster(one, {&g, &t});
    EXPECT_EQ(one.at(0, 0), IM_COL32(40, 20, 10, 64));    // glow alone (centre 0.5 ≥ 0.2)
    EXPECT_EQ(one.at(1, 0), IM_COL32(120, 60, 30, 160));  // trace over glow
    EXPECT_EQ(one.at(2, 0), IM_COL32(40, 20, 10, 64));    // centre 2.5 < 2.6
    EXPECT_EQ(one.at(3, 0), 0u);
    EXPECT_EQ(one.at(0, 1), 0u);  // centre 1.5 ≥ 1.4
    EXPECT_EQ(one.at(1, 2), IM_COL32(100, 50, 25, 128));

    // Whole lanes with fade and glow, at 1 and 1.5 pixels per point, and a second frame over
    // the first (nothing of the first may stay): pixel for pixel the same as painting each
    // rectangle in turn.
    const auto s = varied_scope(48000 * 7);
    for (float ppp : {1.0f, 1.5f}) {
        SCOPED_TRACE(ppp);
        ui::LiveImage img;
        Lane a, b;
        for (double back : {0.0, 30000.0}) {
            auto l0 = lane_of(200, double(s.total()) - back);
            l0.ppp = ppp;
            auto l1 = l0;
            l1.top = 150, l1.bottom = 190;
            a.run(s, l0);
            b.run(s, l1);
            img.reset(int(std::floor(98 * ppp)), int(std::floor(9 * ppp)), int(206 * ppp),
                      int(183 * ppp), ppp);
            ui::vis_scope_bins::raster(img, {&a.glow, &a.trace, &b.glow, &b.trace});
            const auto want = painted(img, {&a.glow, &a.trace, &b.glow, &b.trace});
            ASSERT_EQ(img.px.size(), want.size());
            size_t differ = 0, lit = 0;
            for (size_t k = 0; k < want.size(); ++k) {
                differ += img.px[k] != want[k];
                lit += want[k] != 0;
            }
            EXPECT_EQ(differ, 0u) << "back " << back;
            EXPECT_GT(lit, 2000u);
        }
    }
}

TEST(LiveImage, HandedToTheHostAsTheWindowsOverlayUnderASoftwareRasteriser) {
    VisScreen s(3);
    s.tap->chunks.push_back(std::vector<float>(48000, 0.5f));
    s.software_frames(true);
    // The painted pixels themselves, where they lie; no texture, and nothing in the draw list
    // for the rasteriser to blend.
    const ui::LiveImage& img = s.app.vis.image;
    const auto& o = s.vis().overlay();
    ASSERT_TRUE(o);
    EXPECT_EQ(o->x, img.x0);
    EXPECT_EQ(o->y, img.y0);
    EXPECT_EQ(o->cols, img.cols);
    EXPECT_EQ(o->rows, img.rows);
    EXPECT_EQ(o->px, img.px.data());
    EXPECT_GT(std::count_if(img.px.begin(), img.px.end(), [](std::uint32_t p) { return p; }), 100);
    EXPECT_FALSE(img.tex);
    EXPECT_TRUE(s.h.texture_calls().empty());
    EXPECT_TRUE(s.h.paint_calls(s.vis()).empty());

    // Another view: no overlay, and the pixels go.
    s.app.settings.vis_mode = 0;
    s.frame();
    EXPECT_FALSE(s.vis().overlay());
    EXPECT_TRUE(s.app.vis.image.px.empty());
}

TEST(LiveImage, DrawnAsOneTexturedRectangleWhereTheHostTakesNoOverlay) {
    VisScreen s(3);
    // With a GPU, meshes and no texture.
    s.tap->chunks.push_back(std::vector<float>(48000, 0.5f));
    s.frame();
    EXPECT_FALSE(s.app.vis.image.tex);
    EXPECT_FALSE(s.live().trace[0].quads.empty());

    s.software_frames(false);
    const ui::LiveImage& img = s.app.vis.image;
    ASSERT_TRUE(img.tex);
    // Made in the first frames, then only its pixels (a pixel column per texture row) are sent,
    // once a frame.
    std::vector<host::Headless::TextureCall> calls;
    for (const auto& c : s.h.texture_calls())
        if (c.tex == img.tex) calls.push_back(c);
    ASSERT_EQ(calls.size(), 3u);
    for (const auto& c : calls) {
        EXPECT_EQ(c.op, host::Headless::TextureCall::Op::Update);
        EXPECT_EQ(c.w, std::uint32_t(img.rows));
        EXPECT_EQ(c.h, std::uint32_t(img.cols));
    }
    const auto* pixels = s.h.texture_pixels(img.tex);
    ASSERT_TRUE(pixels);
    ASSERT_EQ(pixels->size(), img.px.size() * 4);
    EXPECT_EQ(std::memcmp(pixels->data(), img.px.data(), pixels->size()), 0);
    // The newest columns show the level in lane 0.
    const ui::VisArea a = s.app.vis.area;
    int lit = 0;
    for (int y = int(a.top); y < int(a.top + 14 + std::max(a.h() - 86, 20.0f) * 0.5f); ++y)
        lit += img.at(int(a.right) - 1, y) != 0;
    EXPECT_GT(lit, 0);

    // In the draw list: the image between the premultiplied blend and the renderer's reset.
    ImGuiContext* prev = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(s.vis().context());
    int images = 0;
    for (int l = 0; l < ImGui::GetDrawData()->CmdListsCount; ++l) {
        const ImVector<ImDrawCmd>& cmds = ImGui::GetDrawData()->CmdLists[l]->CmdBuffer;
        for (int c = 0; c < cmds.Size; ++c)
            if (cmds[c].TextureId == img.tex) {
                ++images;
                ASSERT_TRUE(c > 0 && c + 1 < cmds.Size);
                EXPECT_TRUE(cmds[c - 1].UserCallback &&
                            cmds[c - 1].UserCallback != ImDrawCallback_ResetRenderState);
                EXPECT_EQ(cmds[c + 1].UserCallback, ImDrawCallback_ResetRenderState);
                EXPECT_EQ(cmds[c].ElemCount, 6u);
            }
    }
    ImGui::SetCurrentContext(prev);
    EXPECT_EQ(images, 1);

    // Another view lets the texture go.
    const ImTextureID img_tex = img.tex;
    s.app.settings.vis_mode = 0;
    s.frame();
    EXPECT_FALSE(s.app.vis.image.tex);
    EXPECT_EQ(s.h.texture_calls().back().op, host::Headless::TextureCall::Op::Destroy);
    EXPECT_EQ(s.h.texture_calls().back().tex, img_tex);
}

// ------------------------------------------------------------------ LIVE feed and cursor

TEST(LiveView, FeedCursorAndStop) {
    VisScreen s(3);
    auto& L = s.live();
    for (int k = 0; k < 10; ++k)
        s.tap->chunks.push_back(std::vector<float>(800, 0.25f));
    for (int k = 0; k < 10; ++k) {
        s.rig.advance(1.0 / 60);
        s.frame();
    }
    EXPECT_EQ(L.live_raw.total(), 8000u);
    EXPECT_EQ(L.live_lp.total(), 8000u);
    EXPECT_EQ(L.live_since, 8000u);
    // The cursor trails the newest sample, never more than 8,192 behind.
    EXPECT_LE(L.live_cursor, 8000.0);
    EXPECT_GE(L.live_cursor, 0.0);
    EXPECT_FALSE(L.trace[0].quads.empty());
    EXPECT_FALSE(L.glow[1].quads.empty());

    // Stopped: nothing more comes; the cursor runs on to the newest sample and the picture
    // then stands still.
    for (int k = 0; k < 30; ++k) {
        s.rig.advance(0.05);
        s.frame();
    }
    EXPECT_DOUBLE_EQ(L.live_cursor, 8000.0);
    const auto before = L.trace[0].quads;
    s.rig.advance(0.05);
    s.frame();
    ASSERT_EQ(L.trace[0].quads.size(), before.size());
    EXPECT_EQ(std::memcmp(before.data(), L.trace[0].quads.data(), before.size() * sizeof(ui::Quad)),
              0);

    // Another view keeps the traces and feeds nothing; LIVE continues from them.
    s.app.settings.vis_mode = 0;
    s.tap->chunks.push_back(std::vector<float>(100, 0.5f));
    const int drains = s.tap->drains;
    s.frame();
    EXPECT_EQ(s.tap->drains, drains);
    s.app.settings.vis_mode = 3;
    s.frame();
    EXPECT_EQ(L.live_raw.total(), 8100u);

    // Closed, then opened again: still there.
    s.app.win(ui::Win::Visualizer).open = false;
    s.frame();
    s.app.win(ui::Win::Visualizer).open = true;
    s.frame();
    EXPECT_EQ(L.live_raw.total(), 8100u);
}

TEST(LiveView, RestartResetsTheFilterAndRateZeroFreezes) {
    VisScreen s(3);
    auto& L = s.live();
    s.tap->chunks.push_back(std::vector<float>(4800, 1.0f));
    s.frame();
    ASSERT_GT(L.live_filter.y1, 0.5f);
    // A new chain: the filter starts from zero history, the traces go on on the same scale.
    s.tap->restart_next = true;
    s.tap->chunks.push_back({0.0f});
    s.frame();
    EXPECT_EQ(L.live_filter.y1, 0.0f);
    EXPECT_EQ(L.live_raw.total(), 4801u);
    EXPECT_EQ(L.live_since, 1u);

    // A rate of 0: decorations only, nothing fed, the cursor frozen.
    s.tap->sample_rate = 0;
    s.tap->chunks.push_back(std::vector<float>(100, 1.0f));
    const double cursor = L.live_cursor;
    const int drains = s.tap->drains;
    s.rig.advance(0.05);
    s.frame();
    EXPECT_EQ(s.tap->drains, drains);
    EXPECT_EQ(L.live_cursor, cursor);
    EXPECT_TRUE(L.trace[0].quads.empty());
    EXPECT_FALSE(s.area_vertices().empty());  // grid lines and scales
}

TEST(LiveView, BackendThatCannotDrainIsReadWithinBothCaps) {
    struct Case {
        std::uint32_t rate;
        std::uint16_t ch;
        std::uint64_t since, produced;
        std::size_t read;  // frames asked of window_into (0: none)
        std::uint64_t since_after;
    };
    for (const Case& c : {Case{48000, 2, 0, 1000000, 8192, 1000000},  // the tap's 16,384 samples
                          Case{1000, 1, 0, 1000000, 6064, 1000000},   // about six seconds
                          Case{48000, 0, 100, 600, 500, 600},         // 0 channels count as 1
                          Case{48000, 2, 5000, 5001, 0, 5001},        // less than a frame
                          Case{48000, 2, 5000, 10, 0, 10}}) {         // the count fell: reset
        SCOPED_TRACE(c.read);
        VisScreen s(0);
        s.tap->cannot = true;
        s.tap->sample_rate = c.rate;
        s.tap->ch = c.ch;
        s.tap->produced_count = c.produced;
        s.tap->level = 0.5f;
        auto& L = s.live();
        L.live_since = c.since;
        L.live_filter.y1 = 3.0f;
        s.app.settings.vis_mode = 3;
        s.tap->window_calls.clear();
        s.frame();
        std::size_t read = 0;
        for (std::size_t n : s.tap->window_calls)
            if (n != 1024) read = n;  // the spectrum's own reads are 1,024 frames
        EXPECT_EQ(read, c.read);
        EXPECT_EQ(L.live_since, c.since_after);
        EXPECT_EQ(L.live_raw.total(), c.read);
        if (c.produced < c.since) {
            EXPECT_EQ(L.live_filter.y1, 0.0f);
        }
    }
}

TEST(LiveView, ShortAreaGetsTenPointLanes) {
    test::Screen s(1);
    ui::Palette pal = s.app.palette();
    auto e = std::make_unique<TapBackend>();
    TapBackend* tap = e.get();
    s.app.player = std::move(e);
    tap->chunks.push_back(std::vector<float>(48000, 1.0f));
    int callbacks = 0, resets = 0;
    bool white = false;
    s.h.frame([&](host::Frame&) {
        ImGui::SetNextWindowPos({0, 0});
        ImGui::SetNextWindowSize({400, 300});
        ImGui::Begin("live");
        ImDrawList& dl = *ImGui::GetWindowDrawList();
        s.app.draw_live(dl, ui::VisArea{0, 100, 300, 160}, pal, 1.0f);
        // Each lane's meshes between a premultiplied-blend callback and the renderer's reset;
        // their vertices use the atlas's white texel.
        for (const ImDrawCmd& c : dl.CmdBuffer) {
            callbacks += c.UserCallback != nullptr;
            resets += c.UserCallback == ImDrawCallback_ResetRenderState;
        }
        const ImVec2 uv = ImGui::GetFontTexUvWhitePixel();
        const ImDrawVert& last = dl.VtxBuffer.back();
        white = last.uv.x == uv.x && last.uv.y == uv.y;
        ImGui::End();
    });
    EXPECT_EQ(callbacks, 4);
    EXPECT_EQ(resets, 2);
    EXPECT_TRUE(white);
    const auto& t0 = s.app.vis.live.trace[0].quads;
    const auto& t1 = s.app.vis.live.trace[1].quads;
    ASSERT_FALSE(t0.empty());
    ASSERT_FALSE(t1.empty());
    float lo0 = 1e9f, hi0 = -1e9f, lo1 = 1e9f, hi1 = -1e9f;
    for (const auto& q : t0)
        lo0 = std::min(lo0, q.y0), hi0 = std::max(hi0, q.y1);
    for (const auto& q : t1)
        lo1 = std::min(lo1, q.y0), hi1 = std::max(hi1, q.y1);
    // Lane 0 from 114 to 124, lane 1 from 168 to 178 (below the area, as the layout says).
    EXPECT_GE(lo0, 114.0f);
    EXPECT_LE(hi0, 124.0f);
    EXPECT_GE(lo1, 168.0f);
    EXPECT_LE(hi1, 178.0f);
}

namespace {

// The texts a window drew in its last frame, one box per run of glyphs on one line.
struct TextBox {
    std::string text;
    ImVec2 min, max;
};
std::vector<TextBox> text_boxes(host::Window& w) {
    std::vector<TextBox> out;
    const test::DrawnGlyph* prev = nullptr;
    const auto glyphs = test::drawn_glyphs(w);
    for (const test::DrawnGlyph& g : glyphs) {
        const float next_pen = prev ? prev->pen.x + prev->advance : 0.0f;
        if (!prev || std::abs(g.pen.y - prev->pen.y) > 1.0f || g.pen.x < next_pen - 1.0f ||
            g.pen.x > next_pen + 2.0f * g.blank + 1.0f) {
            out.push_back({"", g.min, g.max});
        }
        TextBox& b = out.back();
        char buf[5] = {};
        ImTextCharToUtf8(buf, g.cp);
        b.text += buf;
        b.min = ImVec2(std::min(b.min.x, g.min.x), std::min(b.min.y, g.min.y));
        b.max = ImVec2(std::max(b.max.x, g.max.x), std::max(b.max.y, g.max.y));
        prev = &g;
    }
    return out;
}

}  // namespace

// At the smallest window and larger ones, in both languages and at 150 %, no two texts of the
// LIVE view overlap, the newest tick reads "0", not "-0", and the kept texts lie in the window.
TEST(LiveView, TextsNeverOverlapAndTheNewestTickIsZero) {
    for (const std::uint8_t lang : {std::uint8_t{0}, std::uint8_t{1}})
        for (const float scale : {1.0f, 1.5f})
            for (const ImVec2 size :
                 {ImVec2{400, 240}, ImVec2{400, 300}, ImVec2{480, 420}, ImVec2{900, 700}}) {
                SCOPED_TRACE(testing::Message() << "lang " << int(lang) << ", " << scale << "×, "
                                                << size.x << "×" << size.y);
                VisScreen s(3);
                s.app.settings.lang = lang;
                s.app.settings.ui_scale = scale;
                host::Window* w = s.reopen(ui::Win::Visualizer, size);
                ASSERT_NE(w, nullptr);
                const auto boxes = text_boxes(*w);
                int zeros = 0;
                for (size_t i = 0; i < boxes.size(); ++i) {
                    const TextBox& a = boxes[i];
                    EXPECT_NE(a.text, "-0");
                    zeros += a.text == "0";
                    EXPECT_GE(a.min.x, 0.0f) << a.text;
                    EXPECT_LE(a.max.x, size.x) << a.text;
                    for (size_t j = i + 1; j < boxes.size(); ++j) {
                        const TextBox& b = boxes[j];
                        EXPECT_FALSE(a.min.x < b.max.x && b.min.x < a.max.x && a.min.y < b.max.y &&
                                     b.min.y < a.max.y)
                            << "\"" << a.text << "\" and \"" << b.text << "\"";
                    }
                }
                // The newest tick and the zero line's value, on each lane.
                EXPECT_GE(zeros, 4);
            }
}
