// The player started for real: a station chosen from the keyboard is heard with nothing else
// happening on the display afterwards (no pointer, no other key, no secondary window), so
// only the stream's own opening can bring the frame that starts it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>

#include "device/pulse_rig.h"
#include "e2e/app_process.h"
#include "e2e/private_sink.h"
#include "e2e/sound.h"
#include "e2e/x11.h"
#include "host/x11_close.h"
#include "radio/radio_fixtures.h"
#include "radio/stream_server.h"
#include "support.h"

using namespace std::chrono_literals;

TEST(StationE2E, EnterPlaysAStationWithNothingElseHappening) {
    if (!test::have_pulse()) GTEST_SKIP() << "needs the test PulseAudio daemon (scripts/test.sh)";
    test::PrivateDisplay display;
    ASSERT_TRUE(display.ok()) << "Xvfb did not start";
    test::PrivateSink sink;
    ASSERT_TRUE(sink.ok());

    // A 128 kbit/s station that takes about two seconds to fill the one-second buffer.
    test::ConnScript script;
    script.audio = test::mp3_tone(440);
    script.bytes_per_sec = 32000;
    script.loop = true;
    test::StreamServer station({script});

    test::TempDir home;
    const nlohmann::json meta = {
        {"name", "Radio Essai"}, {"url", station.url()}, {"codec", "MP3"}, {"bitrate", 128}};
    test::write_file(home.path() / ".config" / "kavri" / "playlist.json",
                     nlohmann::json{{"tracks", {"radio:" + meta.dump()}},
                                    {"selected", 0},
                                    {"radio_buffer_secs", 1},
                                    {"local_out", sink.description()}}
                         .dump());
    test::AppProcess app(home.path());
    const auto main = test::find_window("Kavri", 20s);
    ASSERT_TRUE(main) << test::read_file(app.stderr_path());
    ASSERT_TRUE(test::wait_past_splash(*main, 20s));

    ASSERT_TRUE(test::send_keys(*main, {"Return"}));
    test::Heard heard;
    EXPECT_TRUE(test::eventually(
        [&] {
            heard = test::listen(sink);
            return heard.rms > 0.01;
        },
        30s))
        << "the station stayed silent; connections: " << station.connections();
    // The window that first heard it may have begun before the sound did: its pitch is taken
    // from the next one, all of which is the station.
    heard = test::listen(sink);
    EXPECT_GT(heard.rms, 0.01);
    EXPECT_NEAR(heard.hz, 440, 25);

    ASSERT_TRUE(test::send_wm_delete(*main));
    EXPECT_EQ(app.wait_exit(10s), std::optional<int>(0)) << test::read_file(app.stderr_path());
}
