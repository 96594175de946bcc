// A new user's desktop: the built player under a real window manager (openbox) on an X server
// of the test's own. Windows are covered, uncovered, resized and maximized the way a window
// manager does it, and what the screen shows is read back.
#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "e2e/app_process.h"
#include "e2e/x11.h"
#include "host/x11_close.h"
#include "support.h"

using namespace std::chrono_literals;

namespace {

constexpr int kScreenW = 1280, kScreenH = 800;
// The playlist's row text colour (rows neither current nor selected).
constexpr std::uint32_t kRowText = 0xDCDCDC;

// Three entries with title tags, as a new user's first playlist.
std::vector<std::string> tagged_tracks() {
    std::vector<std::string> out;
    for (const char* t : {"Aube", "Midi", "Soir"}) {
        out.push_back(
            test::fixture(std::string("tagged_") + t + ".mp3",
                          {"-f", "lavfi", "-i", "sine=frequency=330:duration=20", "-metadata",
                           std::string("title=") + t, "-metadata", "artist=Kavri"})
                .string());
    }
    return out;
}

struct Desktop {
    test::PrivateDisplay display;
    std::optional<test::WindowManager> wm;
    test::TempHome home;
    Desktop() {
        if (display.ok()) wm.emplace();
    }
    bool ok() const { return display.ok() && wm && wm->ok(); }
};

// The whole frame of the window lies on the screen.
::testing::AssertionResult on_screen(unsigned long window) {
    auto g = test::client_area(window);
    auto f = test::frame_extents(window);
    if (!g) return ::testing::AssertionFailure() << "no geometry";
    const long left = f ? (*f)[0] : 0, right = f ? (*f)[1] : 0, top = f ? (*f)[2] : 0,
               bottom = f ? (*f)[3] : 0;
    if (g->x - left < 0 || g->y - top < 0 || g->x + g->w + right > kScreenW ||
        g->y + g->h + bottom > kScreenH)
        return ::testing::AssertionFailure()
               << "window at (" << g->x << ", " << g->y << ") " << g->w << "x" << g->h << ", frame "
               << left << "/" << right << "/" << top << "/" << bottom;
    return ::testing::AssertionSuccess();
}

}  // namespace

TEST(FirstUseE2E, RowsShownCoveredWindowsRepaintedResizeDrawnWhole) {
    Desktop desk;
    ASSERT_TRUE(desk.ok()) << "Xvfb or openbox did not start";
    test::write_file(desk.home.config() / "playlist.json",
                     nlohmann::json{{"tracks", tagged_tracks()}}.dump());
    test::AppProcess app(desk.home.path());
    auto main = test::find_window("Kavri", 60s);
    ASSERT_TRUE(main) << test::read_file(app.stderr_path());
    ASSERT_TRUE(test::wait_past_splash(*main, 60s));
    ASSERT_TRUE(test::wait_size(*main, 400, 320, 60s));
    // At the left, so that the help window can be put beside it later.
    test::run_for(60s, {"xdotool", "windowmove", "--sync", std::to_string(*main), "20", "40"});

    // At the default size the playlist rows are drawn between the panels.
    // Taken once the picture is steady (the panels settle over a few frames).
    std::optional<test::Shot> before;
    EXPECT_TRUE(test::eventually(
        [&] {
            auto first = test::shoot(*main);
            test::usleep_ms(400);
            before = test::shoot(*main);
            return first && before && *first == *before && before->count_near(kRowText, 24) > 30;
        },
        60s))
        << "no playlist row drawn at 400 x 320";
    test::keep(before, "main_default");
    ASSERT_TRUE(before);

    // Help covers the main window; moved away, the main window shows itself again.
    ASSERT_TRUE(test::send_keys(*main, {"F2"}));
    auto help = test::find_window("Kavri — Aide", 60s);
    ASSERT_TRUE(help);
    auto mg = test::client_area(*main);
    ASSERT_TRUE(mg);
    std::optional<test::Shot> covered;
    EXPECT_TRUE(test::eventually(
        [&] {
            // Asked again until it is seen: a loaded machine may map the window late.
            test::run({"xdotool", "windowmove", std::to_string(*help), std::to_string(mg->x),
                       std::to_string(mg->y)});
            test::run({"xdotool", "windowraise", std::to_string(*help)});
            test::usleep_ms(200);
            covered = test::shoot(*main);
            return covered && !(*covered == *before);
        },
        60s))
        << "the help window never covered the main window";
    test::keep(covered, "main_covered");
    std::optional<test::Shot> help_shot = test::shoot(*help);
    test::keep(help_shot, "help");
    ASSERT_TRUE(help_shot);
    EXPECT_GT(help_shot->colours(), 8u) << "the help window is blank";

    test::run_for(60s, {"xdotool", "windowmove", "--sync", std::to_string(*help), "800", "60"});
    const auto moved = std::chrono::steady_clock::now();
    std::optional<test::Shot> after;
    EXPECT_TRUE(test::eventually(
        [&] {
            after = test::shoot(*main);
            return after && *after == *before;
        },
        60s))
        << "the main window still shows what covered it";
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - moved)
                        .count();
    RecordProperty("repaint_ms", static_cast<int>(ms));
    test::keep(after, "main_uncovered");

    // Resized larger, the whole new area is drawn: the bottom row is the transport panel's
    // fill from edge to edge, the right column holds no leftover of the old picture.
    test::run_for(60s, {"xdotool", "windowsize", "--sync", std::to_string(*main), "700", "520"});
    std::optional<test::Shot> big;
    EXPECT_TRUE(test::eventually(
        [&] {
            big = test::shoot(*main);
            if (!big || big->w != 700 || big->h != 520) return false;
            const std::uint32_t fill = big->at(0, big->h - 1);
            for (int x = 0; x < big->w; ++x)
                if (big->at(x, big->h - 1) != fill) return false;
            return big->at(big->w - 1, big->h / 2) == big->at(0, big->h / 2) &&
                   big->count_near(kRowText, 24) > 30;
        },
        60s))
        << "the resized window is not drawn whole";
    test::keep(big, "main_resized");

    ASSERT_TRUE(test::send_wm_delete(*main));
    EXPECT_EQ(app.wait_exit(60s), std::optional<int>(0));
}

TEST(FirstUseE2E, QuitWhileMaximizedThenEveryStartIsOnScreen) {
    Desktop desk;
    ASSERT_TRUE(desk.ok()) << "Xvfb or openbox did not start";
    for (int run = 0; run < 3; ++run) {
        test::AppProcess app(desk.home.path());
        auto main = test::find_window("Kavri", 60s);
        ASSERT_TRUE(main) << test::read_file(app.stderr_path());
        ASSERT_TRUE(test::wait_past_splash(*main, 60s));
        EXPECT_TRUE(test::eventually([&] { return bool(on_screen(*main)); }, 60s))
            << "start " << run << ": " << on_screen(*main).message();
        ASSERT_TRUE(test::set_maximized(*main, true));
        EXPECT_TRUE(test::eventually(
            [&] {
                auto g = test::client_area(*main);
                return g && g->w > 1000;
            },
            60s))
            << "not maximized";
        test::usleep_ms(400 + 150 * run);
        ASSERT_TRUE(test::send_wm_delete(*main));
        ASSERT_EQ(app.wait_exit(60s), std::optional<int>(0));
    }
}

// A new user who set the interface to 150 %, without a window file: with or without a window
// manager, the main window comes up at its default physical size (400 x 320 pixels) after
// the splash, whole on the screen; made 600 x 480 pixels, it shows the playlist rows.
TEST(FirstUseE2E, ScaledFirstStartComesUpAtItsSizeOnScreen) {
    for (const bool with_wm : {false, true}) {
        SCOPED_TRACE(with_wm ? "openbox" : "no window manager");
        test::PrivateDisplay display;
        ASSERT_TRUE(display.ok()) << "Xvfb did not start";
        std::optional<test::WindowManager> wm;
        if (with_wm) {
            wm.emplace();
            ASSERT_TRUE(wm->ok()) << "openbox did not start";
        }
        test::TempHome home;
        test::write_file(home.config() / "playlist.json",
                         nlohmann::json{{"tracks", tagged_tracks()}, {"ui_scale", 1.5}}.dump());
        test::AppProcess app(home.path());
        auto main = test::find_window("Kavri", 60s);
        ASSERT_TRUE(main) << test::read_file(app.stderr_path());
        ASSERT_TRUE(test::wait_past_splash(*main, 60s, 1.5f));
        EXPECT_TRUE(test::wait_size(*main, 400, 320, 60s));
        EXPECT_TRUE(test::eventually([&] { return bool(on_screen(*main)); }, 60s))
            << on_screen(*main).message();
        test::keep(test::shoot(*main), with_wm ? "main_150_small_openbox" : "main_150_small_bare");
        std::optional<test::Shot> shot;
        EXPECT_TRUE(test::eventually(
            [&] {
                // Asked again until it holds: a window manager may answer late.
                test::run({"xdotool", "windowsize", std::to_string(*main), "600", "480"});
                if (!test::wait_size(*main, 600, 480, 1s)) return false;
                shot = test::shoot(*main);
                return shot && shot->count_near(kRowText, 24) > 30;
            },
            60s))
            << "no playlist row drawn";
        test::keep(shot, with_wm ? "main_150_openbox" : "main_150_bare");
        ASSERT_TRUE(test::send_wm_delete(*main));
        EXPECT_EQ(app.wait_exit(60s), std::optional<int>(0));
    }
}

// A user who saved the main window at (100, 80) with the interface at 150 %: under openbox the
// splash shows in one place, centred on where the window will be, and the window then takes
// its saved size at its saved place. (A splash size read with the window manager's frame
// counted in moved the splash a second time, towards the top-left corner; a place not yet
// reported in the first frame put the window in the middle of the screen.)
TEST(FirstUseE2E, SplashShowsInOnePlaceThenTheWindowIsAtItsSavedPlace) {
    Desktop desk;
    ASSERT_TRUE(desk.ok()) << "Xvfb or openbox did not start";
    test::write_file(desk.home.config() / "playlist.json",
                     nlohmann::json{{"tracks", tagged_tracks()}, {"ui_scale", 1.5}}.dump());
    test::write_file(desk.home.config() / "window.json",
                     R"({"v": 2, "windows": {"main": {"position": [100.0, 80.0],)"
                     R"( "inner_size": [600.0, 480.0]}}})");
    test::AppProcess app(desk.home.path());
    auto main = test::find_window("Kavri", 60s);
    ASSERT_TRUE(main) << test::read_file(app.stderr_path());

    // Every place the splash (332 x 224 pixels) stayed at for 100 ms or more, until the window
    // has its size back.
    std::vector<std::pair<int, int>> places;
    std::optional<std::pair<int, int>> at;
    auto since = std::chrono::steady_clock::now();
    const bool back = test::eventually(
        [&] {
            auto g = test::client_area(*main);
            if (!g) return false;
            if (std::abs(g->w - 600) <= 2 && std::abs(g->h - 480) <= 2 && !places.empty())
                return true;
            const bool splash = std::abs(g->w - 332) <= 2 && std::abs(g->h - 224) <= 2;
            const auto now = std::chrono::steady_clock::now();
            if (!splash || !at || std::abs(at->first - g->x) > 2 ||
                std::abs(at->second - g->y) > 2) {
                at.reset();
                if (splash) at = std::make_pair(g->x, g->y);
                since = now;
            } else if (now - since >= 100ms && (places.empty() || places.back() != *at)) {
                places.push_back(*at);
            }
            return false;
        },
        60s);
    ASSERT_TRUE(back) << "the splash was not seen, or the window did not take its size back";
    EXPECT_EQ(places.size(), 1u) << "the splash moved " << places.size() - 1 << " times";
    EXPECT_TRUE(test::eventually(
        [&] {
            auto g = test::client_area(*main);
            auto f = test::frame_extents(*main);
            const long left = f ? (*f)[0] : 0, top = f ? (*f)[2] : 0;
            return g && std::abs(g->x - left - 100) <= 2 && std::abs(g->y - top - 80) <= 2;
        },
        60s))
        << "not at its saved place";
    ASSERT_TRUE(test::send_wm_delete(*main));
    EXPECT_EQ(app.wait_exit(60s), std::optional<int>(0));
}
