// A new user's first minute, end to end: the built program on the test X display and the
// private PulseAudio daemon, a playlist of generated tones, and keys typed into the window.
// Enter plays the selected row (the tone reaches the null sink's monitor), Space pauses
// (silence), ↓ lowers the volume and the new volume is saved.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "e2e/app_process.h"
#include "e2e/sound.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;

using test::PrivateSink;

using test::Heard;
using test::listen;

}  // namespace

TEST(MainWindowEndToEnd, EnterPlaysSpacePausesDownLowersTheSavedVolume) {
    if (!std::getenv("PULSE_SERVER"))
        GTEST_SKIP() << "needs the test PulseAudio daemon (scripts/test.sh)";
    test::PrivateDisplay display;
    ASSERT_TRUE(display.ok()) << "Xvfb did not start";
    std::string probe;
    if (test::run({"xdotool", "version"}, &probe) != 0) GTEST_SKIP() << "xdotool missing";

    PrivateSink sink;
    ASSERT_TRUE(sink.ok()) << "pactl could not add a null sink";
    test::TempDir home;
    std::vector<std::string> tracks;
    for (int hz : {440, 660, 880}) {
        tracks.push_back(test::fixture("sine" + std::to_string(hz) + "_30s.flac",
                                       {"-f", "lavfi", "-i",
                                        "sine=frequency=" + std::to_string(hz) + ":duration=30"})
                             .string());
    }
    const auto state = home.path() / ".config" / "kavri" / "playlist.json";
    test::write_file(
        state,
        nlohmann::json{{"tracks", tracks}, {"selected", 0}, {"local_out", sink.description()}}
            .dump());

    test::AppProcess kavri(home.path());
    ASSERT_TRUE(kavri.running());
    const auto window = test::find_window("Kavri", 60s);
    ASSERT_TRUE(window) << "no window titled Kavri";
    const std::string wid = std::to_string(*window);
    // Keys go straight to the window (no focus needed, other tests may own it).
    auto key = [&](const char* k) { test::run({"xdotool", "key", "--window", wid, k}); };
    // Past the start-up splash, the playlist answers keys; nothing plays yet.
    // The window opens at its full size, shrinks for the splash, then takes its size back.
    ASSERT_TRUE(test::wait_past_splash(*window, 60s)) << "splash not seen to end";
    EXPECT_TRUE(test::eventually([&] { return listen(sink).silent(); }, 60s));

    key("Return");
    Heard tone;
    ASSERT_TRUE(test::eventually(
        [&] {
            tone = listen(sink);
            return tone.rms > 0.01;
        },
        60s))
        << "no tone after Enter";
    tone = listen(sink);  // a whole capture of the tone, for its pitch
    EXPECT_NEAR(tone.hz, 440, 25);

    key("space");
    EXPECT_TRUE(test::eventually([&] { return listen(sink).silent(); }, 60s))
        << "still playing after Space";

    key("Down");
    EXPECT_TRUE(test::eventually(
        [&] {
            auto j = nlohmann::json::parse(test::read_file(state), nullptr, false);
            return j.is_object() && j.contains("volume") &&
                   std::fabs(j["volume"].get<double>() - 0.95) < 1e-6;
        },
        60s))
        << test::read_file(state);
}
