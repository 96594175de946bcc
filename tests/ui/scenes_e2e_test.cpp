// The scene window tried as a new user would: a tone plays, DUVEZA opens "Kavri — Duveza",
// clicks step through the scenes and playlist.json follows, F5 pauses (silence in the null
// sink's monitor).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "e2e/sound.h"
#include "e2e/tone_desktop.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;

std::optional<int> saved_mode(const std::filesystem::path& state) {
    auto j = nlohmann::json::parse(test::read_file(state), nullptr, false);
    if (!j.is_object() || !j.contains("copper_mode") || !j["copper_mode"].is_number()) return {};
    return j["copper_mode"].get<int>();
}

TEST(ScenesEndToEnd, DuvezaOpensClicksStepTheScenesF5Pauses) {
    if (!std::getenv("PULSE_SERVER"))
        GTEST_SKIP() << "needs the test PulseAudio daemon (scripts/test.sh)";
    test::ToneDesktop desk;
    ASSERT_EQ(desk.error(), "");
    const test::PrivateSink& sink = desk.sink();
    const auto& state = desk.state();
    const auto main = desk.main_window();
    const std::string wid = desk.main_id();
    test::run({"xdotool", "key", "--window", wid, "Return"});
    ASSERT_TRUE(test::eventually([&] { return test::listen(sink).rms > 0.01; }, 60s))
        << "no tone after Enter";

    // DUVEZA, at the top right of the display panel.
    auto g = test::geometry(main);
    ASSERT_TRUE(g);
    test::run(
        {"xdotool", "mousemove", "--window", wid, std::to_string(g->w - 34), "11", "click", "1"});
    auto scene = test::find_window("Kavri — Duveza", 60s);
    ASSERT_TRUE(scene) << "the scene window did not open";
    const std::string sid = std::to_string(*scene);
    // A click that comes before the window's first frames is lost: the toolkit has no pointer
    // position for it yet. The scene moves, so a picture that changes while the window is
    // mapped shows it drawn.
    ASSERT_TRUE(test::eventually(
        [&] {
            const auto area = test::client_area(*scene);
            if (!area || !test::viewable(*scene)) return false;
            const auto a = test::capture_on_screen(*area);
            test::usleep_ms(100);
            const auto b = test::capture_on_screen(*area);
            return a && b && !(*a == *b);
        },
        60s))
        << "the scene window is not drawn";
    // The toolkit follows the pointer of the focused window.
    test::run_for(60s, {"xdotool", "windowfocus", "--sync", sid});
    test::run({"xdotool", "mousemove", "--window", sid, "320", "250"});
    auto click = [&](const char* button, int want) {
        test::run({"xdotool", "click", button});
        return test::eventually([&] { return saved_mode(state) == want; }, 60s);
    };
    for (int want = 1; want <= 3; ++want)
        EXPECT_TRUE(click("1", want)) << test::read_file(state);
    EXPECT_TRUE(click("3", 2)) << test::read_file(state);

    test::run({"xdotool", "key", "--window", sid, "F5"});
    EXPECT_TRUE(test::eventually([&] { return test::listen(sink).silent(); }, 60s))
        << "still playing after F5";
    test::run({"xdotool", "key", "--window", sid, "F5"});
    EXPECT_TRUE(test::eventually([&] { return test::listen(sink).rms > 0.01; }, 60s))
        << "F5 did not resume";
}

}  // namespace
