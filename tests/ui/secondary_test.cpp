#include "ui/secondary.h"

#include <gtest/gtest.h>

#include "ui/texts.h"

using namespace ui;

TEST(SecondaryWindows, TitlesFollowTheLanguage) {
    EXPECT_EQ(tr(1)[spec_of(Win::Help).title_text], "Kavri — Help");
    for (uint8_t lang : {0, 2, 255})
        EXPECT_EQ(tr(lang)[spec_of(Win::Help).title_text], "Kavri — Aide");
    EXPECT_EQ(tr(0)[spec_of(Win::Radio).title_text], "WEBRADIO");
    EXPECT_EQ(tr(1)[spec_of(Win::Radio).title_text], "WEBRADIO");
    EXPECT_EQ(tr(0)[54].substr(0, 3), "  P");
    EXPECT_EQ(tr(1)[42], "Listened");
    EXPECT_EQ(tr(0)[60], tr(1)[60]);
}

TEST(SecondaryWindows, GeometryGivenWhenTheWindowComesUp) {
    const window::VirtualScreen screen{0, 0, 1920, 1080};
    SecondaryWindow w;
    auto d = describe_window(spec_of(Win::Library), w, "t", false, true, 1.0f, 1.0f, screen);
    ASSERT_TRUE(d.inner_size);
    EXPECT_EQ(*d.inner_size, (window::Vec2{800, 500}));
    EXPECT_FALSE(d.position);  // the system places it
    // Up already: no size, no place.
    d = describe_window(spec_of(Win::Library), w, "t", false, false, 1.0f, 1.0f, screen);
    EXPECT_FALSE(d.inner_size || d.position);

    // Saved size divided by the zoom; default size is not. The zoom seen while the window was
    // last up is forgotten, so the per-frame check does not move it to its unfitted place.
    SecondaryWindow saved{true, {window::Vec2{5000, -3000}, window::Vec2{900, 600}, 1.0f}};
    d = describe_window(spec_of(Win::Library), saved, "t", false, true, 1.5f, 1.0f, screen);
    EXPECT_EQ(*d.inner_size, (window::Vec2{600, 400}));
    EXPECT_FALSE(saved.geom.zoom);
    // Far off the screen: fitted (x clamped to 1920 - 900, y to 0), then divided by the zoom.
    ASSERT_TRUE(d.position);
    EXPECT_FLOAT_EQ((*d.position)[0], 1020.0f / 1.5f);
    EXPECT_FLOAT_EQ((*d.position)[1], 0.0f);
    SecondaryWindow fresh;
    d = describe_window(spec_of(Win::Setup), fresh, "t", false, true, 1.5f, 1.0f, screen);
    EXPECT_EQ(*d.inner_size, (window::Vec2{340, 620}));
}

namespace {
// What the window reports: its outer rectangle and, without a frame, the same inner size.
SplashInput seen(window::Vec2 restore, float zoom, std::optional<window::Rect> outer,
                 std::optional<window::Vec2> monitor) {
    SplashInput in;
    in.restore_size = restore;
    in.zoom = zoom;
    in.outer = outer;
    if (outer) in.inner_size = window::Vec2{outer->w, outer->h};
    in.monitor_size = monitor;
    return in;
}
}  // namespace

TEST(Splash, ShrinksThenCentresOnTheRestoreArea) {
    SplashState st;
    // First frame: window at its restore size at (100, 100).
    SplashInput in = seen({400, 320}, 1.0f, window::Rect{100, 100, 400, 320}, {{1920, 1080}});
    auto c = splash_step(in, st);
    EXPECT_TRUE(c.set_size);
    ASSERT_TRUE(c.move_to);
    EXPECT_FLOAT_EQ((*c.move_to)[0], 100 + (400 - 221.25f) / 2);
    EXPECT_FLOAT_EQ((*c.move_to)[1], 100 + (320 - 149.5f) / 2);
    // Already splash-sized and near the target: nothing to do.
    in = seen({400, 320}, 1.0f, window::Rect{(*c.move_to)[0] + 2, (*c.move_to)[1] + 2, 222, 150},
              {{1920, 1080}});
    c = splash_step(in, st);
    EXPECT_FALSE(c.set_size);
    EXPECT_FALSE(c.move_to);
    // Splash-sized but far away: only moved.
    in = seen({400, 320}, 1.0f, window::Rect{0, 0, 221, 149}, {{1920, 1080}});
    c = splash_step(in, st);
    EXPECT_FALSE(c.set_size);
    EXPECT_TRUE(c.move_to);
    // Nothing known: centred on the monitor from the restore size.
    SplashState st2;
    c = splash_step(seen({400, 320}, 1.0f, std::nullopt, {{1920, 1080}}), st2);
    EXPECT_TRUE(c.set_size);
    ASSERT_TRUE(st2.restore_position);
    EXPECT_EQ(*st2.restore_position, (window::Vec2{760, 380}));

    // At 150 % with nothing saved, the area to centre on is 400 x 320 at zoom 1, in points.
    SplashState st3;
    c = splash_step(seen({400, 320}, 1.5f, std::nullopt, {{1280 / 1.5f, 800 / 1.5f}}), st3);
    ASSERT_TRUE(st3.restore_position);
    EXPECT_FLOAT_EQ((*st3.restore_position)[0], (1280 - 400) / 1.5f / 2);
    EXPECT_FLOAT_EQ((*st3.restore_position)[1], (800 - 320) / 1.5f / 2);
}

// Under a window manager the outer rectangle holds the frame (here 1 point at the sides and a
// 14-point title bar): the splash, once shrunk, stays where it was centred on the restore
// area instead of being taken for a window of another size and moved again. A window opened
// at a saved place goes back there even when its place was not yet known in the first frame.
TEST(Splash, AFramedSplashStaysCentredOnTheSavedPlace) {
    for (const bool saved : {false, true}) {
        SCOPED_TRACE(saved ? "saved place" : "first start");
        SplashState st;
        if (saved) st.restore_position = window::Vec2{20, 30};
        const window::Vec2 monitor{1280 / 1.5f, 1024 / 1.5f};
        auto c = splash_step(seen({400, 320}, 1.5f, std::nullopt, monitor), st);
        ASSERT_TRUE(c.move_to);
        ASSERT_TRUE(st.restore_position);
        const window::Vec2 restore = *st.restore_position;
        if (saved) {
            EXPECT_EQ(restore, (window::Vec2{20, 30}));
        }
        const window::Vec2 target = *c.move_to;
        // Centred on the area the window will take: 400 x 320 at zoom 1, in points at 1.5.
        EXPECT_FLOAT_EQ(target[0], restore[0] + (400 / 1.5f - 221.25f) / 2);
        EXPECT_FLOAT_EQ(target[1], restore[1] + (320 / 1.5f - 149.5f) / 2);
        for (int k = 0; k < 3; ++k) {
            SplashInput in;
            in.restore_size = {400, 320};
            in.zoom = 1.5f;
            in.outer = window::Rect{target[0], target[1], 221.25f + 2, 149.5f + 15};
            in.inner_size = window::Vec2{221.25f, 149.5f};
            in.monitor_size = monitor;
            c = splash_step(in, st);
            EXPECT_FALSE(c.move_to) << k;
            EXPECT_FALSE(c.set_size) << k;
        }
        EXPECT_EQ(*st.restore_position, restore);
    }
}

// The main window keeps its physical size at every interface size: its size to restore (at
// zoom 1, never below 400 x 320) divided by the zoom.
TEST(Splash, MainSizeToRestoreKeepsItsPhysicalSize) {
    struct Case {
        window::Vec2 saved;
        float zoom;
        window::Vec2 want;
    };
    for (const Case& c :
         {Case{{400, 320}, 1.0f, {400, 320}}, Case{{400, 320}, 1.5f, {400 / 1.5f, 320 / 1.5f}},
          Case{{800, 600}, 1.25f, {640, 480}}, Case{{900, 600}, 1.5f, {600, 400}},
          Case{{300, 200}, 1.0f, {400, 320}}, Case{{900, 300}, 2.0f, {450, 160}},
          Case{{400, 320}, 0.8f, {500, 400}}}) {
        SCOPED_TRACE(c.zoom);
        const auto got = main_restore_points(c.saved, c.zoom);
        EXPECT_FLOAT_EQ(got[0], c.want[0]);
        EXPECT_FLOAT_EQ(got[1], c.want[1]);
    }
}

#include <imgui.h>
#include <imgui_internal.h>

TEST(UiTexts, FontCoversEveryCharacterOfEveryText) {
    ImFontAtlas atlas;
    ImFontGlyphRangesBuilder b;
    for (uint8_t lang : {0, 1})
        for (auto t : tr(lang).text)
            b.AddText(t.data(), t.data() + t.size());
    ImVector<ImWchar> ranges;
    b.BuildRanges(&ranges);
    ImFont* font = atlas.AddFontFromFileTTF(KAVRI_FONT_PATH, 14.0f, nullptr, ranges.Data);
    ASSERT_NE(font, nullptr);
    ASSERT_TRUE(atlas.Build());
    for (uint8_t lang : {0, 1}) {
        for (size_t n = 0; n < kTextCount; ++n) {
            auto t = tr(lang)[n];
            const char* p = t.data();
            const char* end = p + t.size();
            while (p < end) {
                unsigned int c = 0;
                p += ImTextCharFromUtf8(&c, p, end);
                EXPECT_NE(font->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr)
                    << "text " << n << " char U+" << std::hex << c;
            }
        }
    }
}

// Texts the program adds beyond the table: in English their French parts are replaced, the
// parts they carry (numbers, a chained cause, a name) kept; French, and the Parts' own French
// texts, are left as they are.
TEST(OwnTexts, FollowTheLanguage) {
    struct Case {
        std::string fr, en;
    };
    const Case cases[] = {
        {"zenity introuvable : installez le paquet zenity pour choisir des fichiers",
         "zenity not found: install the zenity package to choose files"},
        {"le sélecteur de fichiers a échoué (code 255)", "the file picker failed (code 255)"},
        {"sélecteur de fichiers : lancement impossible : Permission denied",
         "file picker: cannot start: Permission denied"},
        {"API search : nom d'hôte introuvable (retry : délai dépassé)",
         "API search : host name not found (retry : timed out)"},
        {"API countries : réponse illisible → JSON invalide",
         "API countries : unreadable answer → invalid JSON"},
        {"API search : réponse trop volumineuse (plus de 4194304 o) (retry : connexion impossible)",
         "API search : answer too large (over 4194304 bytes) (retry : cannot connect)"},
        {"Flux « Radio » injoignable : connexion impossible",
         "Flux « Radio » injoignable : cannot connect"},
        {"Flux « Radio » illisible : aucune piste audio",
         "Flux « Radio » illisible : aucune piste audio"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ui::own_text(1, c.fr), c.en);
        EXPECT_EQ(ui::own_text(0, c.fr), c.fr);
    }
}
