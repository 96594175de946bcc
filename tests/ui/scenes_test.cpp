// The scene window through headless frames: clicks stepping the scenes, the function keys,
// the setup panels and presets, the shared texture and the GPU queueing rules.
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <algorithm>
#include <string_view>

#include "copper.h"
#include "pattern.h"
#include "ui/drawn.h"
#include "ui/scenes.h"
#include "ui/screen.h"

namespace {

using host::Key;
using host::KeyAction;

struct SceneScreen : test::Screen {
    SceneScreen() : test::Screen(3) {
        app.win(ui::Win::Copper).open = true;
        frame();
        frame();
    }
    host::Window& scene() { return *h.window("Kavri-copper"); }

    void click_scene(ImVec2 at, int button = 0) {
        h.mouse_move(scene(), at);
        frame();
        h.mouse_button(scene(), button, true);
        frame();
        h.mouse_button(scene(), button, false);
        frame();
    }
    void keys(std::initializer_list<std::pair<Key, KeyAction>> events) {
        for (auto [k, a] : events)
            h.key(scene(), k, a);
        frame();
    }
    std::string state_file() { return test::read_file(*ui::playlist_file()); }
    std::optional<uint64_t> saved_mode() {
        auto s = ui::parse_state(state_file());
        return s ? s->copper_mode : std::nullopt;
    }
};

TEST(Scenes, ClicksStepThroughTheScenesAndSave) {
    SceneScreen s;
    ASSERT_NE(s.h.window("Kavri-copper"), nullptr);
    EXPECT_EQ(s.h.desc(s.scene())->title, "Kavri — Duveza");
    s.click_scene({300, 200});
    EXPECT_EQ(s.app.scenes.copper_mode, 1u);
    EXPECT_EQ(s.saved_mode(), 1u);
    s.click_scene({300, 200}, 1);
    s.click_scene({300, 200}, 1);
    EXPECT_EQ(s.app.scenes.copper_mode, 18u);
    EXPECT_EQ(s.saved_mode(), 18u);

    // QUASAR 3: the toggle rectangle (edges included), the open panel and the key menu keep
    // the scene; just right of the panel changes it.
    struct Case {
        ImVec2 at;
        bool panel_open, help;
        bool changes;
    };
    for (const Case& c :
         {Case{{6, 26}, false, false, false}, Case{{78, 44}, false, false, false},
          Case{{40, 35}, false, false, false}, Case{{79, 45}, false, false, true},
          Case{{100, 200}, true, false, false}, Case{{192, 352}, true, false, false},
          Case{{193, 200}, true, false, true}, Case{{100, 200}, false, false, true},
          Case{{400, 200}, false, true, false}}) {
        s.app.scenes.copper_mode = copper::kQuasar3;
        s.app.scenes.q3_panel_open = c.panel_open;
        s.app.scenes.copper_help = c.help;
        s.click_scene(c.at);
        EXPECT_EQ(s.app.scenes.copper_mode != copper::kQuasar3, c.changes)
            << c.at.x << "," << c.at.y << " panel " << c.panel_open << " help " << c.help;
    }
}

TEST(Scenes, PanelGeometry) {
    const ImVec2 r0(0, 0), r1(640, 360);
    auto q3 = ui::panel_rect(copper::Panel::Quasar3, r0, r1);
    EXPECT_EQ(q3.x0, 6);
    EXPECT_EQ(q3.y0, 50);
    EXPECT_EQ(q3.x1, 192);
    EXPECT_EQ(q3.y1, 352);  // 50 + 470 passes R.max.y − 8
    auto l2 = ui::panel_rect(copper::Panel::Luminescence2, r0, ImVec2(640, 900));
    EXPECT_EQ(l2.y1, 590);
    auto s3 = ui::panel_rect(copper::Panel::Seascape3, r0, r1);
    EXPECT_EQ(s3.x1 - s3.x0, 320);  // two columns of (320 − 24) / 2 = 148
    EXPECT_EQ(s3.y1, 352);
    auto narrow = ui::panel_rect(copper::Panel::Seascape3, r0, ImVec2(170, 2000));
    EXPECT_EQ(narrow.x1, 166);  // under 172 wide: one column, taller
    EXPECT_EQ(narrow.y1, 1300);
    auto t = ui::toggle_rect(ImVec2(10, 20));
    EXPECT_TRUE(t.contains({16, 46}) && t.contains({88, 64}) && !t.contains({89, 64}));
}

TEST(Scenes, FunctionKeys) {
    SceneScreen s;
    auto& eng = *s.rig.eng;
    // F5 with nothing loaded and no selection starts entry 0.
    s.app.playlist.selected.reset();
    s.keys({{Key::F5, KeyAction::Press}, {Key::F5, KeyAction::Release}});
    EXPECT_EQ(s.app.playlist.current, 0u);
    EXPECT_TRUE(eng.has && !eng.paused);
    // F4 held: a seek on every repeat. F5 held: one toggle.
    eng.clear();
    s.keys({{Key::F4, KeyAction::Press},
            {Key::F4, KeyAction::Repeat},
            {Key::F4, KeyAction::Repeat},
            {Key::F4, KeyAction::Release}});
    EXPECT_EQ(std::count_if(eng.calls.begin(), eng.calls.end(),
                            [](const std::string& c) { return c.starts_with("seek"); }),
              3);
    s.keys({{Key::F5, KeyAction::Press},
            {Key::F5, KeyAction::Repeat},
            {Key::F5, KeyAction::Repeat},
            {Key::F5, KeyAction::Release}});
    EXPECT_TRUE(eng.paused);
    s.keys({{Key::F5, KeyAction::Press}, {Key::F5, KeyAction::Release}});
    EXPECT_FALSE(eng.paused);
    // F6 stops; F7 on entry 0 starts entry 0 again; F8 goes on.
    s.keys({{Key::F6, KeyAction::Press}, {Key::F6, KeyAction::Release}});
    EXPECT_TRUE(eng.stopped);
    eng.clear();
    s.keys({{Key::F7, KeyAction::Press}, {Key::F7, KeyAction::Release}});
    EXPECT_EQ(s.app.playlist.current, 0u);
    EXPECT_TRUE(std::any_of(eng.calls.begin(), eng.calls.end(), [&](const std::string& c) {
        return c.starts_with("load") && c.ends_with(s.app.playlist.tracks[0].name);
    })) << testing::PrintToString(eng.calls);
    s.keys({{Key::F8, KeyAction::Press}, {Key::F8, KeyAction::Release}});
    EXPECT_EQ(s.app.playlist.current, 1u);
    // F2 shows the key menu (the help window stays closed); Esc closes it and every panel.
    s.app.scenes.l2_panel_open = s.app.scenes.q3_panel_open = true;
    s.keys({{Key::F2, KeyAction::Press}, {Key::F2, KeyAction::Release}});
    EXPECT_TRUE(s.app.scenes.copper_help);
    EXPECT_FALSE(s.app.win(ui::Win::Help).open);
    s.keys({{Key::Escape, KeyAction::Press}, {Key::Escape, KeyAction::Release}});
    EXPECT_FALSE(s.app.scenes.copper_help || s.app.scenes.l2_panel_open ||
                 s.app.scenes.q3_panel_open);
    // F1: full screen, and the window is told.
    s.keys({{Key::F1, KeyAction::Press}, {Key::F1, KeyAction::Release}});
    EXPECT_TRUE(s.app.scenes.copper_fullscreen);
    s.frame();
    EXPECT_TRUE(s.h.desc(s.scene())->full_screen);
}

TEST(Scenes, SlidersDoNotSavePresetsDo) {
    SceneScreen s;
    s.app.scenes.copper_mode = copper::kQuasar3;
    s.app.save_state();
    // The toggle shows on hover and opens the panel.
    s.click_scene({40, 35});
    ASSERT_TRUE(s.app.scenes.q3_panel_open);
    const std::string before = s.state_file();
    // Drag the first slider (RÉACTIVITÉ, in the panel's first rows).
    const float q0 = s.app.scenes.q3[0];
    s.h.mouse_move(s.scene(), {30, 85});
    s.frame();
    s.h.mouse_button(s.scene(), 0, true);
    s.frame();
    s.h.mouse_move(s.scene(), {170, 85});
    s.frame();
    s.h.mouse_button(s.scene(), 0, false);
    s.frame();
    EXPECT_NE(s.app.scenes.q3[0], q0);
    EXPECT_EQ(s.state_file(), before);
    EXPECT_EQ(s.app.scenes.copper_mode, copper::kQuasar3);

    // An empty slot only selects; S stores unclamped and saves; applying clamps and saves.
    s.app.q3_apply_preset(1);
    EXPECT_EQ(s.app.scenes.q3_preset_sel, 1u);
    EXPECT_EQ(s.state_file(), before);
    s.app.scenes.q3[1] = 2.5f;
    s.app.q3_save_preset();
    ASSERT_TRUE(s.app.scenes.q3_presets[1]);
    EXPECT_EQ((*s.app.scenes.q3_presets[1])[1], 2.5f);
    EXPECT_NE(s.state_file(), before);
    s.app.scenes.q3_presets[2] = ui::FloatList{9, 9, 9, 9, 9, 9, 9, 9, 9};
    s.app.q3_apply_preset(2);
    EXPECT_EQ(s.app.scenes.q3[0], 2.0f);
    EXPECT_EQ(s.app.scenes.q3[1], 3.0f);
    EXPECT_EQ(ui::parse_state(s.state_file())->q3->at(0), 2.0f);
    s.app.q3_apply_preset(1);
    EXPECT_EQ(s.app.scenes.q3[1], 2.5f);

    // SEASCAPE 3 stores through its own row; all slots survive a restart, not the selection.
    s.app.scenes.s3_preset_sel = 0;
    s.app.scenes.s3[6] = 30.0f;  // stored as it is, clamped when applied
    s.app.s2_apply_preset(2);
    s.app.scenes.s2[0] = 0.25f;
    s.app.s2_save_preset();
    s.app.l2_apply_preset(0);
    s.app.scenes.l2[8] = 0.0f;
    s.app.l2_save_preset();
    ui::App b;
    b.player = std::make_unique<test::FakeBackend>();
    b.restore_state();
    ASSERT_TRUE(b.scenes.q3_presets[1] && b.scenes.s2_presets[2] && b.scenes.l2_presets[0]);
    EXPECT_EQ((*b.scenes.s2_presets[2])[0], 0.25f);
    EXPECT_EQ((*b.scenes.l2_presets[0])[8], 0.0f);
    EXPECT_EQ(b.scenes.q3, s.app.scenes.q3);
    EXPECT_FALSE(b.scenes.q3_preset_sel);
    b.q3_save_preset();  // no selection after a restart: nothing happens
    EXPECT_EQ(b.scenes.q3_presets[0], std::nullopt);
}

// At the default size the taller panels scroll; every panel's content still fits its width,
// so no preset button or SEASCAPE 3 column is cut at the right edge.
TEST(Scenes, PanelContentFitsItsWidth) {
    SceneScreen s;
    struct Case {
        size_t mode;
        const char* id;
        bool scrolls;
    };
    for (const Case& c :
         {Case{copper::kQuasar3, "q3_panel", true}, Case{copper::kSeascape2, "s2_panel", false},
          Case{copper::kSeascape3, "s3_panel", true},
          Case{copper::kLuminescence2, "l2_panel", true}}) {
        s.app.scenes.copper_mode = c.mode;
        *s.app.panel_flag(copper::kScenes[c.mode].panel) = true;
        // The scrollbar shows from the second frame; the third measures the content beside it.
        for (int k = 0; k < 3; ++k)
            s.frame();
        const ImGuiWindow* panel = nullptr;
        for (const ImGuiWindow* w : s.scene().context()->Windows)
            if (std::string_view(w->Name).find(c.id) != std::string_view::npos && w->Active)
                panel = w;
        ASSERT_NE(panel, nullptr) << c.id;
        EXPECT_EQ(panel->ScrollbarSizes.x > 0, c.scrolls) << c.id;
        const float avail = panel->Size.x - panel->ScrollbarSizes.x - 2 * panel->WindowPadding.x;
        EXPECT_LE(panel->ContentSize.x, avail + 0.01f) << c.id;
    }
}

TEST(Scenes, ProcessorTextureAndClocks) {
    SceneScreen s;
    s.app.scenes.copper_mode = copper::kVagues;
    s.h.clear_texture_calls();
    for (int k = 0; k < 3; ++k)
        s.frame();
    using Op = host::Headless::TextureCall::Op;
    const auto& calls = s.h.texture_calls();
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](auto& c) { return c.op == Op::Create; }),
              0);  // made in the first frames already, same size since
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().op, Op::Update);
    EXPECT_EQ(calls.back().w, 187u);
    EXPECT_EQ(calls.back().h, 105u);
    // The texture holds the builder's bytes for this frame's phases.
    copper::Image img;
    copper::build_vagues(img, 187, 105, s.app.scenes.copper_phase_a, s.app.scenes.copper_phase_b);
    const auto* px = s.h.texture_pixels(calls.back().tex);
    ASSERT_NE(px, nullptr);
    EXPECT_TRUE(std::equal(px->begin(), px->end(), img.bytes()));

    // Another size: the old texture is released and one new made.
    s.h.clear_texture_calls();
    s.app.scenes.copper_mode = copper::kChecker4c;
    s.frame();
    s.frame();
    std::vector<Op> ops;
    for (auto& c : s.h.texture_calls())
        ops.push_back(c.op);
    EXPECT_EQ(ops, (std::vector<Op>{Op::Destroy, Op::Create, Op::Update, Op::Update}));
    EXPECT_EQ(s.h.texture_calls()[1].w, 80u);

    // Without GPU programs a GPU scene is drawn on the processor and moves no clock.
    s.app.scenes.copper_mode = copper::kQuasar3;
    s.frame();
    EXPECT_EQ(s.app.scenes.q3_time, 0.0f);
    EXPECT_TRUE(s.h.paint_calls(s.scene()).empty());
    // CREDITS advances its clock while shown.
    s.app.scenes.copper_mode = copper::kCredits;
    s.frame();
    s.frame();
    EXPECT_NEAR(s.app.scenes.credits_clock, 2.0f / 60.0f, 1e-5);
}

TEST(Scenes, GpuSceneQueuedOnlyOverAnArea) {
    SceneScreen s;
    std::vector<host::Headless::PaintCall> calls;
    auto draw = [&](ImVec2 size) {
        s.h.frame([&](host::Frame& f) {
            host::WindowDesc d;
            d.inner_size = ImVec2(320, 200);
            f.show_window("probe", d, [&](host::Window&) {
                host::begin_full_panel("probe", ImVec2(0, 0));
                s.app.copper_gpu(ImGui::GetWindowDrawList(), ImVec2(10, 10),
                                 ImVec2(10 + size.x, 10 + size.y), 1.0f, 8);
                ImGui::End();
            });
        });
        calls = s.h.paint_calls(*s.h.window("probe"));
    };
    draw({100, 0});
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(s.app.scenes.scene_clock, 0.0f);
    draw({100, 50});
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].callback, &pattern::paint_callback);
    EXPECT_EQ(calls[0].data, &s.app.scenes.gpu_call);
    EXPECT_EQ(calls[1].callback, ImDrawCallback_ResetRenderState);
    EXPECT_NEAR(s.app.scenes.scene_clock, 1.5f / 60.0f, 1e-6);  // dt · (0.5 · E + 1)
    EXPECT_EQ(s.app.scenes.gpu_call.kind, 8);
    EXPECT_EQ(s.app.scenes.gpu_call.block.f[2], 100.0f);  // res in pixels
    EXPECT_EQ(s.app.scenes.gpu_call.block.f[3], 50.0f);
}

}  // namespace

namespace {

// Bounds of the vertices of the window's last frame drawn with the texture, or of the solid
// vertices of exactly this colour.
std::optional<std::pair<ImVec2, ImVec2>> drawn_bounds(host::Window& w, ImTextureID tex,
                                                      std::optional<ImU32> solid = {}) {
    ImGuiContext* prev = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(w.context());
    std::optional<std::pair<ImVec2, ImVec2>> out;
    const ImDrawData* dd = ImGui::GetDrawData();
    for (int l = 0; dd && l < dd->CmdListsCount; ++l) {
        const ImDrawList* list = dd->CmdLists[l];
        for (const ImDrawCmd& c : list->CmdBuffer) {
            if (c.UserCallback || c.TextureId != tex) continue;
            for (unsigned i = 0; i < c.ElemCount; ++i) {
                const ImDrawVert& v =
                    list->VtxBuffer[list->IdxBuffer[int(c.IdxOffset + i)] + int(c.VtxOffset)];
                if (solid && v.col != *solid) continue;
                if (!out) out = std::make_pair(v.pos, v.pos);
                out->first =
                    ImVec2(std::min(out->first.x, v.pos.x), std::min(out->first.y, v.pos.y));
                out->second =
                    ImVec2(std::max(out->second.x, v.pos.x), std::max(out->second.y, v.pos.y));
            }
        }
    }
    ImGui::SetCurrentContext(prev);
    return out;
}

}  // namespace

// The overlay line stands on a dark backing that holds its whole text, at 100 % and 150 % and
// in full screen; the credits are cut at the edges of their starfield.
TEST(Scenes, OverlayOnADarkBackingAndCreditsInsideTheirPicture) {
    for (const float scale : {1.0f, 1.5f})
        for (const size_t mode : {copper::kVagues, copper::kChecker4c, copper::kCredits}) {
            SCOPED_TRACE(testing::Message() << scale << "× scene " << mode);
            SceneScreen s;
            s.app.settings.ui_scale = scale;
            s.app.scenes.copper_mode = mode;
            s.app.scenes.copper_fullscreen = mode == copper::kCredits;
            s.frame();
            s.frame();
            ImGuiContext* prev = ImGui::GetCurrentContext();
            ImGui::SetCurrentContext(s.scene().context());
            const ImTextureID atlas = ImGui::GetIO().Fonts->TexID;
            ImGui::SetCurrentContext(prev);
            const auto backing = drawn_bounds(s.scene(), atlas, ui::kOverlayBacking);
            ASSERT_TRUE(backing);
            const auto text = test::find_drawn(test::drawn_glyphs(s.scene()),
                                               std::string(copper::scene(mode).name) + " · clic G");
            ASSERT_TRUE(text);
            for (const auto& g : *text) {
                EXPECT_GE(g.min.x, backing->first.x);
                EXPECT_GE(g.min.y, backing->first.y);
                EXPECT_LE(g.max.x, backing->second.x);
                EXPECT_LE(g.max.y, backing->second.y);
            }
        }

    // The first credit row sits on the starfield's bottom edge at the start of the page: its
    // title is cut there, and its subtitle below is not drawn at all.
    SceneScreen s;
    s.app.scenes.copper_mode = copper::kCredits;
    s.app.scenes.credits_clock = 0.0f;
    s.frame();
    const auto picture = drawn_bounds(s.scene(), s.app.scenes.copper_texture);
    ASSERT_TRUE(picture);
    for (const auto& g : test::drawn_glyphs(s.scene())) {
        if (g.min.y < picture->first.y + 30) continue;  // the overlay line
        EXPECT_LE(g.max.y, picture->second.y + 0.01f) << char(g.cp);
        EXPECT_GE(g.min.x, picture->first.x - 0.01f) << char(g.cp);
        EXPECT_LE(g.max.x, picture->second.x + 0.01f) << char(g.cp);
    }
}
