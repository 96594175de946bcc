// The real player's start-up and shut-down with the files it keeps: a window.json no screen
// can show, save temporaries left by a kill, and SIGTERM ending it through its shut-down.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/app_process.h"
#include "listen.h"
#include "support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::optional<double> saved_pos(const fs::path& state) {
    try {
        auto j = nlohmann::json::parse(test::read_file(state));
        if (j.value("current", -1) != 0) return std::nullopt;
        return j.at("last_pos").get<double>();
    } catch (...) {
        return std::nullopt;
    }
}

TEST(StateE2E, HugeWindowFileStaleTemporariesAndSigterm) {
    test::PrivateDisplay display;  // 1280 × 800
    ASSERT_TRUE(display.ok()) << "Xvfb did not start";
    test::TempHome home;
    const fs::path cfg = home.config();
    const fs::path tone = test::fixture("state_e2e_tone_60s.flac",
                                        {"-f", "lavfi", "-i", "sine=frequency=330:duration=60"});
    test::write_file(cfg / "playlist.json",
                     nlohmann::json{{"tracks", nlohmann::json::array({tone.string()})},
                                    {"current", 0},
                                    {"selected", 0},
                                    {"last_pos", 2.0}}
                         .dump());
    test::write_file(cfg / "window.json",
                     R"({"v":2,"windows":{"main":{"position":[0,0],"inner_size":[32767,32767]}}})");
    const char* stale[] = {"playlist.json.tmp-Ab12Cd", "window.json.tmp-000000"};
    for (auto n : stale)
        test::write_file(cfg / n, "{\"tracks\": [");
    test::write_file(cfg / "notes.tmp-Ab12Cd", "not the player's");

    test::AppProcess app(home.path());
    auto main = test::find_window("Kavri", 20s);
    ASSERT_TRUE(main) << test::read_file(app.stderr_path());
    ASSERT_TRUE(test::wait_past_splash(*main, 20s)) << test::read_file(app.stderr_path());
    // Restored within the screen rather than at a size the window system refuses.
    ASSERT_TRUE(test::eventually(
        [&] {
            auto g = test::geometry(*main);
            return g && g->w > 400 && g->w <= 1280 && g->h <= 800;
        },
        20s));
    for (auto n : stale)
        EXPECT_FALSE(fs::exists(cfg / n)) << n;
    EXPECT_TRUE(fs::exists(cfg / "notes.tmp-Ab12Cd"));

    // The resumed entry plays; its listening time is held in memory until it is flushed.
    ASSERT_TRUE(test::send_keys(*main, {"space"}));
    ASSERT_TRUE(test::eventually(
        [&] {
            auto p = saved_pos(cfg / "playlist.json");
            return p && *p > 4.0;
        },
        30s))
        << test::read_file(app.stderr_path());

    // SIGTERM: the program ends as when its window is closed, its listening time written.
    ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
    auto status = app.wait_exit(20s);
    ASSERT_TRUE(status) << "still running";
    EXPECT_EQ(*status, 0) << test::read_file(app.stderr_path());
    auto listen = listening::Listen::open_at(cfg / "listen.sqlite");
    ASSERT_TRUE(listen) << listen.error();
    auto map = (*listen)->map();
    ASSERT_TRUE(map) << map.error();
    ASSERT_EQ(map->count(tone.string()), 1u);
    EXPECT_GT(map->at(tone.string()), 1.0);
}

}  // namespace
