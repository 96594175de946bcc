// The start-up splash through drawn headless frames: the logo picture as a texture made once,
// drawn while the splash shows and freed after; its size and place; the picture's reduction.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "dlog.h"
#include "ui/logo.h"
#include "ui/screen.h"

namespace {

using Op = host::Headless::TextureCall::Op;

// Where the window's last frame drew the texture, or none.
std::optional<host::Rect> drawn_at(host::Window& w, ImTextureID tex) {
    ImGuiContext* prev = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(w.context());
    std::optional<host::Rect> r;
    const ImDrawData* dd = ImGui::GetDrawData();
    for (int l = 0; dd && dd->Valid && l < dd->CmdListsCount; ++l) {
        const ImDrawList& list = *dd->CmdLists[l];
        for (const ImDrawCmd& cmd : list.CmdBuffer) {
            if (cmd.UserCallback || cmd.TextureId != tex) continue;
            for (unsigned k = 0; k < cmd.ElemCount; ++k) {
                const ImVec2 p =
                    list.VtxBuffer[cmd.VtxOffset + list.IdxBuffer[cmd.IdxOffset + k]].pos;
                if (!r) r = host::Rect{p, p};
                r->min = {std::min(r->min.x, p.x), std::min(r->min.y, p.y)};
                r->max = {std::max(r->max.x, p.x), std::max(r->max.y, p.y)};
            }
        }
    }
    ImGui::SetCurrentContext(prev);
    return r;
}

int count(const host::Headless& h, Op op) {
    int n = 0;
    for (const auto& c : h.texture_calls())
        n += c.op == op;
    return n;
}

// A screen whose splash shows for the next 2 seconds of its clock.
struct SplashScreen : test::Screen {
    explicit SplashScreen(float scale = 1.0f) {
        app.settings.ui_scale = scale;
        frame();  // the new scale applies from here
        h.clear_texture_calls();
        app.splash_deadline = rig.t + std::chrono::seconds(2);
    }
};

TEST(Splash, TheLogoIsATextureMadeOnceDrawnWhileShownAndFreedAfter) {
    SplashScreen s;
    for (int k = 0; k < 5; ++k) {
        s.rig.advance(0.033);
        s.frame();
    }
    ASSERT_EQ(count(s.h, Op::Create), 1);
    EXPECT_EQ(count(s.h, Op::Update), 1);
    EXPECT_EQ(count(s.h, Op::Destroy), 0);
    const auto made = s.h.texture_calls().front();
    const ImTextureID tex = s.app.splash_logo.tex;
    ASSERT_EQ(made.tex, tex);
    // An eighth of 1386 × 588 pixels at 100 %, whole pixels, not above 173.25 × 73.5.
    EXPECT_EQ(made.w, 173u);
    EXPECT_EQ(made.h, 73u);

    // The picture's own colours reached the texture: the label's orange and transparency.
    const auto* px = s.h.texture_pixels(tex);
    ASSERT_NE(px, nullptr);
    bool orange = false, clear = false;
    for (size_t i = 0; i + 3 < px->size(); i += 4) {
        orange |= (*px)[i] > 200 && (*px)[i + 1] > 60 && (*px)[i + 1] < 120 && (*px)[i + 2] < 70 &&
                  (*px)[i + 3] == 255;
        clear |= (*px)[i + 3] == 0;
    }
    EXPECT_TRUE(orange);
    EXPECT_TRUE(clear);

    // Drawn one texture pixel per screen pixel, centred in the splash's 173.25-point width.
    const auto at = drawn_at(s.main(), tex);
    ASSERT_TRUE(at);
    EXPECT_FLOAT_EQ(at->width(), 173.0f);
    EXPECT_FLOAT_EQ(at->height(), 73.0f);
    EXPECT_NEAR((at->min.x + at->max.x) / 2, 221.25f / 2, 0.5f);
    EXPECT_FLOAT_EQ(at->min.x, std::round(at->min.x));

    // The splash ends: the texture is freed and no longer drawn.
    s.rig.advance(2.0);
    s.frame();
    EXPECT_EQ(count(s.h, Op::Destroy), 1);
    EXPECT_EQ(s.h.texture_calls().back().tex, tex);
    EXPECT_EQ(s.app.splash_logo.tex, nullptr);
    EXPECT_FALSE(s.app.splash_logo.picture.rgba.size());
    EXPECT_FALSE(drawn_at(s.main(), tex));
    s.frame();
    EXPECT_EQ(count(s.h, Op::Create), 1);
}

// The splash takes no input, but a key pressed while it shows (as the window appears) is not
// lost: it acts once, in the first frame of the main view. A key held through it acts once.
TEST(Splash, KeysPressedDuringTheSplashActWhenTheMainViewComes) {
    SplashScreen s;
    ui::App& app = s.app;
    const float volume = app.settings.volume;
    s.rig.advance(0.033);
    s.key(host::Key::F2);
    s.h.key(s.main(), host::Key::Down, host::KeyAction::Press);
    for (int k = 0; k < 3; ++k) {
        s.h.key(s.main(), host::Key::Down, host::KeyAction::Repeat);
        s.rig.advance(0.033);
        s.frame();
    }
    s.h.key(s.main(), host::Key::Down, host::KeyAction::Release);
    s.frame();
    EXPECT_FALSE(app.win(ui::Win::Help).open);
    EXPECT_EQ(app.settings.volume, volume);

    s.rig.advance(2.0);
    s.frame();
    EXPECT_TRUE(app.win(ui::Win::Help).open);
    EXPECT_FLOAT_EQ(app.settings.volume, volume - 0.05f);
    s.frame();
    EXPECT_TRUE(app.win(ui::Win::Help).open);
    EXPECT_FLOAT_EQ(app.settings.volume, volume - 0.05f);
}

TEST(Splash, TheLogoFollowsTheInterfaceSize) {
    SplashScreen s(1.5f);
    s.frame();
    s.frame();
    ASSERT_EQ(count(s.h, Op::Create), 1);
    const auto made = s.h.texture_calls().front();
    EXPECT_EQ(made.w, 259u);  // 173.25 × 1.5 = 259.9, whole pixels within the limit
    EXPECT_EQ(made.h, 110u);
    const auto at = drawn_at(s.main(), s.app.splash_logo.tex);
    ASSERT_TRUE(at);
    EXPECT_NEAR(at->width(), 259 / 1.5f, 1e-3);
    EXPECT_LE(at->width(), 173.25f);
    EXPECT_LE(at->height(), 73.5f);
}

TEST(Splash, ThePictureIsCentredVerticallyAndNeverPushedAbove) {
    // The splash drawn in panels of several heights (points): the logo's top is the 24-point
    // margin plus half of what the content leaves, rounded to 1/32 point, never less than 0.
    SplashScreen s;
    for (float height : {149.5f, 400.0f, 100.0f}) {
        float text_h = 0;
        s.h.frame([&](host::Frame& f) {
            s.app.prepare_logo(f.main());
            text_h = ImGui::GetFontSize();
            ImGui::SetNextWindowPos({0, 0});
            ImGui::SetNextWindowSize({221.25f, height});
            ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {24, 24});
            ImGui::Begin("splash_at", nullptr,
                         ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
            ImGui::PopStyleVar();
            s.app.show_splash();
            ImGui::End();
        });
        const auto at = drawn_at(s.main(), s.app.splash_logo.tex);
        ASSERT_TRUE(at) << height;
        const float space =
            std::round(std::max(0.0f, height - 48 - (text_h + 87.5f)) / 2 * 32) / 32;
        EXPECT_NEAR(at->min.y, 24 + space, 0.51f) << height;
        EXPECT_NEAR((at->min.x + at->max.x) / 2, 221.25f / 2, 0.5f) << height;
    }
}

TEST(Splash, PictureDecodingAndReduction) {
    // A broken PNG gives no picture (the splash then keeps the logo's place empty).
    dlog::init();
    const std::uint8_t junk[] = {0x89, 'P', 'N', 'G', 1, 2, 3};
    EXPECT_EQ(ui::decode_png(junk).w, 0);
    const ui::Image logo = ui::decode_png(ui::logo_png());
    EXPECT_EQ(logo.w, 1386);
    EXPECT_EQ(logo.h, 588);

    // Transparent pixels lend no colour to the edge pixels they share: opaque red beside a
    // transparent green pixel gives red at half cover, not a brown.
    ui::Image two{2, 1, {255, 0, 0, 255, 0, 255, 0, 0}};
    const ui::Image one = ui::shrink(two, 1, 1);
    ASSERT_EQ(one.rgba.size(), 4u);
    EXPECT_EQ(one.rgba[0], 255);
    EXPECT_EQ(one.rgba[1], 0);
    EXPECT_EQ(one.rgba[3], 128);
}

}  // namespace
