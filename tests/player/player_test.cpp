#include "player/player.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <mutex>
#include <thread>

#include "audio/audio_fixtures.h"
#include "util/fs.h"

namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> tone(double secs, int rate = 48000, const char* ext = "flac") {
    const std::string name = "tone05_" + std::to_string(static_cast<int>(secs * 1000)) + "_" +
                             std::to_string(rate) + "." + ext;
    return test::bytes_of(
        test::fixture(name, {"-f", "lavfi", "-i",
                             "aevalsrc=0.5*sin(2*PI*1000*t):c=stereo:d=" + std::to_string(secs) +
                                 ":s=" + std::to_string(rate)}));
}

// Samples carrying their own index (2 channels at 48 kHz), optionally stopping after `limit`.
class Ramp final : public audio::Source {
  public:
    explicit Ramp(std::uint64_t limit = UINT64_MAX, std::uint16_t ch = 2)
        : limit_(limit), ch_(ch) {}
    std::size_t read(std::span<float> out, audio::ReadStatus& st) noexcept override {
        std::size_t n = std::min<std::uint64_t>(out.size() - out.size() % ch_, limit_ - next_);
        for (std::size_t i = 0; i < n; ++i)
            out[i] = static_cast<float>(next_++);
        st = n < out.size() ? audio::ReadStatus::Ended : audio::ReadStatus::Ok;
        return n;
    }
    std::uint16_t channels() const noexcept override { return ch_; }
    std::uint32_t sample_rate() const noexcept override { return 48000; }

  private:
    std::uint64_t limit_;
    std::uint64_t next_ = 0;
    std::uint16_t ch_;
};

// Renders blocks until the local buffer has produced `n` and returns the newest block.
std::vector<float> render(player::Player& p, int blocks) {
    std::vector<float> last;
    for (int i = 0; i < blocks; ++i) {
        p.render_block();
        p.local_buf()->take(last, 0ms);
    }
    return last;
}

float peak(const std::vector<float>& v) {
    float m = 0;
    for (float x : v)
        m = std::max(m, std::fabs(x));
    return m;
}

TEST(Player, FlagTable) {
    auto p = player::Player::manual();
    struct Flags {
        bool track, paused, stopped, stream;
    };
    auto flags = [&] {
        return Flags{p->has_track(), p->is_paused(), p->is_stopped(), p->is_stream()};
    };
    auto expect = [&](const char* step, Flags f) {
        const Flags g = flags();
        EXPECT_EQ(g.track, f.track) << step;
        EXPECT_EQ(g.paused, f.paused) << step;
        EXPECT_EQ(g.stopped, f.stopped) << step;
        EXPECT_EQ(g.stream, f.stream) << step;
    };
    expect("construction", {false, false, false, false});
    ASSERT_TRUE(p->load("a.flac", tone(1.0)).ok());
    expect("load", {true, false, false, false});
    p->pause();
    expect("pause", {true, true, false, false});
    p->play();
    expect("play", {true, false, false, false});
    p->pause();
    p->stop();
    expect("stop", {true, false, true, false});
    p->play();
    p->pause();
    p->seek(500ms);
    expect("play/pause/seek after stop", {true, false, true, false});
    EXPECT_EQ(p->position(), 0ns);
    EXPECT_TRUE(p->duration().has_value());
    ASSERT_TRUE(p->load_source("radio", std::make_unique<Ramp>(), nullptr).ok());
    expect("load_source", {true, false, false, true});
    p->stop();
    expect("stop keeps the stream mark", {true, false, true, true});
    ASSERT_TRUE(p->xfade_start("b.flac", tone(1.0)).ok());
    p->xfade_finish();
    expect("xfade_finish", {true, false, false, false});
    p->eject();
    expect("eject", {false, false, false, false});
    EXPECT_FALSE(p->duration().has_value());
}

TEST(Player, EndIsReportedOnceAndPositionReachesTheLength) {
    auto p = player::Player::manual();
    ASSERT_TRUE(p->load("a.flac", tone(0.5)).ok());
    ASSERT_EQ(p->duration(), 500ms);
    int ends = 0;
    for (int i = 0; i < 100; ++i) {
        p->render_block();
        ends += p->tick();
    }
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(p->position(), 500ms);
    EXPECT_TRUE(p->is_stopped());
    EXPECT_TRUE(p->is_empty());
    p->play();
    EXPECT_TRUE(p->is_stopped());
    EXPECT_FALSE(p->tick());
}

TEST(Player, PositionFollowsPlaybackAndSeekIsCapped) {
    auto p = player::Player::manual();
    ASSERT_TRUE(p->load("a.flac", tone(2.0, 44100)).ok());
    render(*p, 45);  // 45 × 512 frames at 48 kHz = 0.48 s
    p->tick();
    EXPECT_NEAR(std::chrono::duration<double>(p->position()).count(), 0.48, 0.01);
    p->seek(1500ms);
    EXPECT_EQ(p->position(), 1500ms);
    p->seek(10s);
    EXPECT_EQ(p->position(), 2s);
    // A stream cannot seek: the position stays.
    ASSERT_TRUE(p->load_source("radio", std::make_unique<Ramp>(), nullptr).ok());
    render(*p, 10);
    p->tick();
    const auto before = p->position();
    p->seek(100ms);
    EXPECT_EQ(p->position(), before);
}

TEST(Player, VolumeAndTrackGain) {
    auto p = player::Player::manual();
    p->set_track_gain(20.0f);
    ASSERT_TRUE(p->load("a.flac", tone(1.0)).ok());
    EXPECT_NEAR(peak(render(*p, 5)), 0.5f, 0.01f);  // volume 1 until set_volume
    p->set_volume(0.1f);
    EXPECT_NEAR(peak(render(*p, 3)), 0.5f * 0.1f * 8.0f, 0.01f);
    p->set_track_gain(-1.0f);
    EXPECT_NEAR(peak(render(*p, 3)), 0.4f, 0.01f);  // not heard before set_volume
    p->set_volume(1.0f);
    EXPECT_EQ(peak(render(*p, 3)), 0.0f);
    // load_source resets the track gain; load keeps it.
    p->set_track_gain(2.0f);
    ASSERT_TRUE(p->load_source("radio", std::make_unique<Ramp>(), nullptr).ok());
    ASSERT_TRUE(p->load("a.flac", tone(1.0)).ok());
    p->set_volume(0.5f);
    EXPECT_NEAR(peak(render(*p, 3)), 0.25f, 0.01f);
    // A new chain, after a stop too, starts at the volume heard so far, not at full volume.
    for (const bool stop_first : {false, true}) {
        p->set_volume(0.1f);
        if (stop_first) p->stop();
        ASSERT_TRUE(p->load("a.flac", tone(1.0)).ok());
        EXPECT_NEAR(peak(render(*p, 1)), 0.5f * 0.1f, 0.01f) << stop_first;
    }
}

TEST(Player, BadLoadKeepsThePreviousChainAndDropsTheCrossfade) {
    auto p = player::Player::manual();
    ASSERT_TRUE(p->load("a.flac", tone(2.0)).ok());
    ASSERT_TRUE(p->xfade_start("b.flac", tone(1.0)).ok());
    const std::string text = "pas de l'audio";
    auto r = p->load("x.txt", std::vector<std::uint8_t>(text.begin(), text.end()));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("conteneur non reconnu : ", 0), 0u);
    EXPECT_FALSE(p->xfade_active());
    EXPECT_GT(peak(render(*p, 3)), 0.4f);
    EXPECT_EQ(p->duration(), 2s);
}

TEST(Player, CrossfadeHandsOverTheIncomingChain) {
    auto p = player::Player::manual();
    ASSERT_TRUE(
        p->load_source("radio", std::make_unique<Ramp>(), std::make_shared<backend::StreamTitle>())
            .ok());
    p->xfade_finish();  // nothing without a crossfade
    EXPECT_TRUE(p->is_stream());
    EXPECT_TRUE(p->xfade_is_empty());
    EXPECT_FALSE(p->xfade_duration());

    p->set_volume(0.0f);
    ASSERT_TRUE(p->xfade_start("b.flac", tone(1.0, 44100)).ok());
    EXPECT_EQ(p->xfade_duration(), 1s);
    EXPECT_EQ(peak(render(*p, 3)), 0.0f);  // incoming starts at volume 0
    p->xfade_set_gain(20.0f);
    p->xfade_set_volume(0.1f);
    EXPECT_NEAR(peak(render(*p, 3)), 0.5f * 0.1f * 8.0f, 0.01f);
    p->xfade_finish();
    EXPECT_FALSE(p->xfade_active());
    EXPECT_FALSE(p->is_stream());
    EXPECT_FALSE(p->icy_title());
    EXPECT_EQ(p->rate(), 44100u);
    EXPECT_EQ(p->channels(), 2);
    EXPECT_EQ(p->duration(), 1s);
    p->set_volume(0.25f);  // the track gain is the crossfade's (8)
    EXPECT_NEAR(peak(render(*p, 3)), 0.5f * 0.25f * 8.0f, 0.02f);
}

// A file too large to hold is decoded from disk as it plays: the same length, sound, seek,
// end and crossfade as from memory; a file that is not audio leaves the playing entry alone.
TEST(Player, FileFromDiskPlaysSeeksEndsAndCrossfades) {
    const auto wav =
        test::fixture("tone05_1s_s24.wav",
                      {"-f", "lavfi", "-i", "aevalsrc=0.5*sin(2*PI*1000*t):c=stereo:d=1:s=48000",
                       "-c:a", "pcm_s24le"});
    auto open = [](const std::filesystem::path& path) {
        auto f = util::open_regular(path);
        EXPECT_TRUE(f.ok());
        return std::move(f.value());
    };
    auto p = player::Player::manual();
    ASSERT_TRUE(p->load_file("a.wav", open(wav)).ok());
    EXPECT_EQ(p->duration(), 1s);
    EXPECT_NEAR(peak(render(*p, 10)), 0.5f, 0.01f);
    p->tick();
    p->seek(900ms);
    EXPECT_EQ(p->position(), 900ms);
    int ends = 0;
    for (int i = 0; i < 100; ++i) {
        render(*p, 1);
        ends += p->tick();
    }
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(p->position(), 1s);

    test::TempDir dir;
    test::write_file(dir.path() / "junk.wav", "not audio at all");
    EXPECT_FALSE(p->load_file("junk.wav", open(dir.path() / "junk.wav")).ok());
    EXPECT_TRUE(p->has_track());

    ASSERT_TRUE(p->load("b.flac", tone(2.0)).ok());
    ASSERT_TRUE(p->xfade_start_file("c.wav", open(wav)).ok());
    EXPECT_EQ(p->xfade_duration(), 1s);
    p->set_volume(0.0f);
    p->xfade_set_volume(1.0f);
    EXPECT_NEAR(peak(render(*p, 10)), 0.5f, 0.01f);
    p->xfade_finish();
    EXPECT_EQ(p->duration(), 1s);
}

TEST(Player, WindowHoldsTheNewestFrames) {
    auto p = player::Player::manual();
    EXPECT_EQ(p->window(4), (std::vector<float>{0, 0, 0, 0}));
    ASSERT_TRUE(p->load_source("ramp", std::make_unique<Ramp>(6), nullptr).ok());
    render(*p, 1);
    // Frames (0,1) (2,3) (4,5) → means 0.5 2.5 4.5, then zeros.
    EXPECT_EQ(p->window(5), (std::vector<float>{0.5f, 2.5f, 4.5f, 0, 0}));
    EXPECT_EQ(p->window(2), (std::vector<float>{2.5f, 4.5f}));
    EXPECT_EQ(p->produced(), 6u);
}

TEST(Player, DrainFramesCursorProtocol) {
    auto p = player::Player::manual();
    ASSERT_TRUE(p->load_source("ramp", std::make_unique<Ramp>(), nullptr).ok());
    std::vector<float> out;
    render(*p, 1);  // 1,024 samples
    auto d = p->drain_frames_into(0, out);
    EXPECT_FALSE(d.restarted);
    EXPECT_EQ(d.cursor, 1024u);
    ASSERT_EQ(out.size(), 512u);
    EXPECT_EQ(out[0], 0.5f);
    EXPECT_EQ(out[511], 1022.5f);
    render(*p, 1);
    d = p->drain_frames_into(d.cursor, out);  // only the new frames
    ASSERT_EQ(out.size(), 512u);
    EXPECT_EQ(out[0], 1024.5f);
    // A cursor in the middle of a frame skips to the next whole frame.
    d = p->drain_frames_into(2047, out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(d.cursor, 2047u);
    // Far behind: only what the ring still holds (16,384 samples).
    render(*p, 30);
    d = p->drain_frames_into(0, out);
    EXPECT_EQ(out.size(), 8192u);
    EXPECT_EQ(d.cursor, p->produced());
    // A new chain: the old cursor lies beyond what it produced.
    ASSERT_TRUE(p->load_source("ramp", std::make_unique<Ramp>(), nullptr).ok());
    render(*p, 1);
    d = p->drain_frames_into(d.cursor, out);
    EXPECT_TRUE(d.restarted);
    EXPECT_EQ(out.front(), 0.5f);
}

TEST(Player, StreamEndIsReportedOnce) {
    auto p = player::Player::manual();
    ASSERT_TRUE(p->load_source("ramp", std::make_unique<Ramp>(5000), nullptr).ok());
    int ends = 0;
    for (int i = 0; i < 20; ++i) {
        p->render_block();
        ends += p->tick();
    }
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(p->stream_silent_secs(), 0u);  // finished
}

TEST(Player, EqualiserOperations) {
    auto p = player::Player::manual();
    EXPECT_EQ(p->eq_band_count(), 6u);
    EXPECT_EQ(p->eq_band_freq(5), 16000.0f);
    EXPECT_FALSE(p->eq_band_freq(6));
    p->eq_set_gain(0, 20.0f);
    p->eq_set_gain(1, -30.0f);
    p->eq_set_gain(6, 5.0f);
    EXPECT_EQ(p->eq_gains(), (std::vector<float>{12, -12, 0, 0, 0, 0}));
    EXPECT_TRUE(p->eq_enabled());
    p->eq_set_enabled(false);
    EXPECT_FALSE(p->eq_enabled());
    // The 1 kHz tone goes through unchanged while off; +12 dB on its band lifts it when on.
    p->eq_set_all(std::vector<float>{0, 0, 12, 12, 0, 0});
    ASSERT_TRUE(p->load("a.flac", tone(2.0)).ok());
    EXPECT_NEAR(peak(render(*p, 10)), 0.5f, 0.01f);
    p->eq_set_enabled(true);
    EXPECT_GT(peak(render(*p, 20)), 1.0f);
}

TEST(Player, VbanAndCaptureQueriesWithoutThem) {
    auto p = player::Player::manual();
    EXPECT_FALSE(p->set_vban_rate(44100));
    EXPECT_FALSE(p->set_vban_volume(0.5f));
    EXPECT_FALSE(p->is_vban());
    EXPECT_EQ(p->load_stream("http://127.0.0.1:9/").error(),
              "load_stream non supporté par ce backend");
    EXPECT_TRUE(p->set_source(std::nullopt, false, 1.0f, std::nullopt).ok());
    EXPECT_FALSE(p->source_active());
    EXPECT_TRUE(p->audio_unlocked());
    EXPECT_FALSE(p->take_unlock());
}

TEST(AudioBuf, DropsTheOldestAndDiscardsOversizedChunks) {
    player::AudioBuf b;
    std::vector<float> chunk(1024);
    for (int i = 0; i < 40; ++i) {
        chunk[0] = static_cast<float>(i);
        b.push(chunk);
    }
    EXPECT_EQ(b.queued(), 28u * 1024);
    std::vector<float> out;
    ASSERT_TRUE(b.take(out, 0ms));
    EXPECT_EQ(out[0], 12.0f);  // the newest 28 chunks remain
    // A chunk larger than the capacity empties the queue and is itself discarded.
    b.push(std::vector<float>(28801));
    EXPECT_EQ(b.queued(), 0u);
    player::AudioBuf empty;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(empty.take(out, 30ms));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
}

// A reader that stalled leaves a backlog: kept as it is by default, brought back to about one
// chunk within a window of takes when held, the chunks still in order.
TEST(AudioBuf, HeldBacklogIsDroppedAfterAWindow) {
    for (const bool hold : {false, true}) {
        player::AudioBuf b;
        b.hold_backlog(hold);
        std::vector<float> chunk(1024), out;
        float next = 0, last = -1;
        bool in_order = true;
        auto push = [&] {
            std::fill(chunk.begin(), chunk.end(), next++);
            b.push(chunk);
        };
        for (int i = 0; i < 20; ++i)  // the reader stalled for 20 chunks
            push();
        for (int i = 0; i < 200; ++i) {  // then one in, one out
            push();
            ASSERT_TRUE(b.take(out, 0ms));
            in_order = in_order && out.back() > last;
            last = out.back();
        }
        EXPECT_TRUE(in_order);
        if (hold) {
            EXPECT_LE(b.queued(), 1024u);
            EXPECT_GE(b.trimmed_chunks(), 19u);
        } else {
            EXPECT_EQ(b.queued(), 20u * 1024);
            EXPECT_EQ(b.trimmed_chunks(), 0u);
        }
    }
}

// Silence at 48 kHz that notes when each read came and how many frames came before it, and
// stalls once, for `stall`, in its read number `at`.
class Stalling final : public audio::Source {
  public:
    struct Read {
        std::chrono::steady_clock::time_point at;
        std::uint64_t frames;  // frames read before this read
    };
    struct Log {
        std::mutex m;
        std::vector<Read> reads;
        std::size_t stalled = 0;  // index of the read after the stall, once it came
    };
    Stalling(std::shared_ptr<Log> log, std::size_t at, std::chrono::milliseconds stall)
        : log_(std::move(log)), at_(at), stall_(stall) {}
    std::size_t read(std::span<float> out, audio::ReadStatus& st) noexcept override {
        std::size_t index;
        {
            std::lock_guard lock(log_->m);
            index = log_->reads.size();
            log_->reads.push_back({std::chrono::steady_clock::now(), frames_});
        }
        if (index == at_) {
            std::this_thread::sleep_for(stall_);  // the stall the driver must live through
            std::lock_guard lock(log_->m);
            log_->stalled = index + 1;
        }
        std::fill(out.begin(), out.end(), 0.0f);
        frames_ += out.size() / 2;
        st = audio::ReadStatus::Ok;
        return out.size();
    }
    std::uint16_t channels() const noexcept override { return 2; }
    std::uint32_t sample_rate() const noexcept override { return 48000; }

  private:
    std::shared_ptr<Log> log_;
    std::size_t at_;
    std::chrono::milliseconds stall_;
    std::uint64_t frames_ = 0;
};

// A driver held up for a second does not replay the second it lost: from the end of the stall
// on, it never runs further ahead of the clock than the catch-up limit allows, however slow
// the machine (a bound on how soon blocks come, never on how late). Its next blocks still
// come, in order.
TEST(Player, DriverNeverReplaysALongStall) {
    auto core = std::make_shared<audio::Mixer>();
    auto made = player::Player::from_core(core, nullptr, nullptr, std::nullopt);
    ASSERT_TRUE(made.ok()) << made.error();
    auto hold = made.value()->hold_clock();
    auto log = std::make_shared<Stalling::Log>();
    auto chain = core->new_player();
    ASSERT_TRUE(chain);
    chain->append(std::make_unique<Stalling>(log, 20, 1000ms));
    const auto until = std::chrono::steady_clock::now() + 60s;
    auto enough = [&] {
        std::lock_guard lock(log->m);
        return log->stalled > 0 && log->reads.size() >= log->stalled + 150;
    };
    while (!enough() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    core->remove(chain);
    hold.reset();
    made.value().reset();
    ASSERT_TRUE(enough());
    std::lock_guard lock(log->m);
    const Stalling::Read& back = log->reads[log->stalled - 1];  // its read returned after the stall
    const auto resumed = back.at + 1000ms;
    const double limit_blocks = static_cast<double>(player::kCatchUpLimit.count()) /
                                static_cast<double>(player::kBlockPeriod.count());
    for (std::size_t i = log->stalled; i < log->reads.size(); ++i) {
        const Stalling::Read& r = log->reads[i];
        const double blocks = static_cast<double>(r.frames - back.frames) / 512.0;
        const auto earliest = resumed + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            (blocks - limit_blocks - 2) * player::kBlockPeriod);
        ASSERT_GE(r.at, earliest) << "read " << i << ", " << blocks << " blocks after the stall";
        ASSERT_GT(r.frames, log->reads[i - 1].frames);
    }
}

// The driver hands out a block per period, never sooner than its clock allows however it is
// scheduled, and dropping the player ends it.
TEST(Player, DriverThreadPacesBlocksAndStops) {
    // A player whose driver runs for real, without a device: from_core with no sink.
    const auto t0 = std::chrono::steady_clock::now();
    auto p =
        player::Player::from_core(std::make_shared<audio::Mixer>(), nullptr, nullptr, std::nullopt);
    ASSERT_TRUE(p.ok()) << p.error();
    auto hold = p.value()->hold_clock();  // else it parks after half a second of silence
    std::vector<float> out;
    int blocks = 0;
    const auto until = t0 + 60s;
    while (blocks < 47 && std::chrono::steady_clock::now() < until) {
        if (p.value()->local_buf()->take(out, 50ms)) ++blocks;
    }
    const auto t1 = std::chrono::steady_clock::now();
    ASSERT_EQ(blocks, 47);
    // The first block comes at the start, each next one a period later at the soonest (a
    // late driver catches up to its grid, never beyond it).
    EXPECT_GE(t1 - t0, 46 * player::kBlockPeriod);
    hold.reset();
    auto stopped = std::async(std::launch::async, [&] { p.value().reset(); });
    EXPECT_EQ(stopped.wait_for(60s), std::future_status::ready);
}

// With nothing playing and nothing holding the clock the driver parks; a load, a play or a
// hold brings it back at once.
TEST(Player, DriverParksWhileIdleAndWakesOnPlay) {
    auto made =
        player::Player::from_core(std::make_shared<audio::Mixer>(), nullptr, nullptr, std::nullopt);
    ASSERT_TRUE(made.ok()) << made.error();
    auto& p = *made.value();
    const auto& clock = *p.clock();
    auto wait_for = [&](bool parked) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (clock.parked.load() != parked && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
        return clock.parked.load() == parked;
    };
    ASSERT_TRUE(wait_for(true));
    // Parked: no block comes.
    std::vector<float> out;
    while (p.local_buf()->take(out, 0ms)) {
    }
    EXPECT_FALSE(p.local_buf()->take(out, 100ms));

    ASSERT_TRUE(p.load("a.flac", tone(1.0)).ok());
    EXPECT_TRUE(p.local_buf()->take(out, 1s));
    EXPECT_TRUE(wait_for(false));
    p.pause();
    ASSERT_TRUE(wait_for(true));
    p.play();
    EXPECT_TRUE(p.local_buf()->take(out, 1s));
    p.stop();
    ASSERT_TRUE(wait_for(true));
    {
        auto hold = p.hold_clock();
        EXPECT_TRUE(wait_for(false));
        std::this_thread::sleep_for(800ms);  // longer than the idle delay
        EXPECT_FALSE(clock.parked.load());
    }
    EXPECT_TRUE(wait_for(true));
}

}  // namespace
