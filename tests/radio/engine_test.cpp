// Stations heard where a listener hears them: a scripted server on 127.0.0.1, the stream
// opened and handed to the engine, and the engine's output read back from the monitor of a
// private null sink.
#include <gtest/gtest.h>

#include "device/pulse_rig.h"
#include "player/player.h"
#include "radio/radio_fixtures.h"
#include "radio/stream.h"
#include "radio/stream_server.h"

using namespace std::chrono_literals;
using test::ConnScript;
using test::StreamServer;

namespace {

// Each call makes a new title holder and a new recorder, so nothing carries over from one opened
// stream to the next.
util::Result<radio::OpenedStream> open(const std::string& url) {
    radio::StreamConfig cfg;
    cfg.start_timeout = 5s;
    cfg.net.response_timeout = 2s;
    return radio::open_stream(url, 65536, std::make_shared<backend::StreamTitle>(),
                              std::make_shared<recorder::Recorder>(), cfg);
}

// Collects the monitor until the tone at hz is heard (over the last half second).
bool hear(test::Recording& rec, double hz, std::chrono::milliseconds limit = 15s) {
    std::vector<float> heard;
    // Throws away what was captured before the call, so that only sound recorded from here on can
    // count as the tone.
    rec.take();
    return test::wait_for(
        [&] {
            auto more = rec.take();
            heard.insert(heard.end(), more.begin(), more.end());
            // The size test comes first: with 48000 samples or fewer, as on the first polls, the
            // level is not measured at all.
            return heard.size() > 48000 && test::tone_level(heard, hz) > 0.05;
        },
        limit);
}

class RadioEngine : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip raised in SetUp keeps the test body from running, so the tests below can rely on
        // a sound server.
        if (!test::have_pulse()) GTEST_SKIP() << "PULSE_SERVER is not set";
    }
};

}  // namespace

TEST_F(RadioEngine, EachFormatIsHeardWithItsTitles) {
    // Declared before the loop, so the sink is unloaded only after every player and recording made
    // inside it has been destroyed.
    test::Module sink(test::null_sink("kvradio_out", "KvRadioOut"));
    ASSERT_TRUE(sink.ok());
    struct Case {
        std::string audio;
        int hz;
        std::optional<std::size_t> metaint;
    } cases[] = {
        {test::mp3_tone(440), 440, 8000},
        {test::aac_tone(660), 660, 6000},
        {test::ogg_tone(880), 880, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hz);
        ConnScript s;
        s.audio = c.audio;
        s.metaint = c.metaint;
        // The block number ends up in the title. The check below compares only the prefix, because
        // the block reached by then depends on timing.
        s.title_at = [](std::size_t b) { return "Artist - Song " + std::to_string(b); };
        // The 128 kbit/s MP3 plays 16000 bytes per second, so this pace keeps well ahead of
        // playback, and looping keeps the tone from running out.
        s.bytes_per_sec = 100000;
        s.loop = true;
        StreamServer server({s});
        auto st = open(server.url());
        ASSERT_TRUE(st) << st.error();
        auto made = player::Player::new_out("KvRadioOut");
        ASSERT_TRUE(made.ok()) << made.error();
        auto& p = *made.value();
        test::Recording rec("kvradio_out.monitor");
        ASSERT_TRUE(rec.ok());
        ASSERT_TRUE(p.load_source("station", std::move(st->source), st->title).ok());
        p.play();
        EXPECT_TRUE(p.is_stream());
        EXPECT_TRUE(hear(rec, c.hz));
        if (c.metaint) {
            EXPECT_TRUE(test::wait_for(
                [&] {
                    auto t = p.icy_title();
                    return t && t->starts_with("Artist - Song ");
                },
                10s));
        }
        // Ends the stream while everything is still alive. The locals then go in reverse order:
        // recording, player, stream, server.
        st->abort.abort();
    }
}

TEST_F(RadioEngine, ADroppedConnectionComesBackOnTheOutput) {
    test::Module sink(test::null_sink("kvradio_drop", "KvRadioDrop"));
    ASSERT_TRUE(sink.ok());
    ConnScript first;
    first.audio = test::mp3_tone(440);
    first.bytes_per_sec = 100000;
    // At 100000 bytes per second the cut comes after about 1.2 s, but 120000 bytes at 128 kbit/s
    // hold about 7.5 s of sound, so the first tone can still be heard from the buffer.
    first.close_after = 120000;
    ConnScript second;
    second.audio = test::mp3_tone(660);
    second.bytes_per_sec = 100000;
    second.loop = true;
    StreamServer server({first, second});
    auto st = open(server.url());
    ASSERT_TRUE(st) << st.error();
    auto made = player::Player::new_out("KvRadioDrop");
    ASSERT_TRUE(made.ok()) << made.error();
    auto& p = *made.value();
    test::Recording rec("kvradio_drop.monitor");
    ASSERT_TRUE(rec.ok());
    ASSERT_TRUE(p.load_source("station", std::move(st->source), st->title).ok());
    p.play();
    EXPECT_TRUE(hear(rec, 440));
    // The second connection sends another tone: hearing it means the reconnection reached
    // the speakers, with the same engine chain.
    EXPECT_TRUE(hear(rec, 660, 30s));
    // A lower bound, since further reconnections are harmless: the server repeats its last script
    // for them.
    EXPECT_GE(server.connections(), 2u);
    EXPECT_TRUE(p.is_stream());
    st->abort.abort();
}
