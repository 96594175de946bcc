// End-to-end output through the PulseAudio daemon the test script starts (null sinks
// "Out0" and "Out1"); what a sink plays is read back from its monitor with parec.
#include "device/pulse.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <numbers>
#include <thread>

#include "audio/audio_fixtures.h"
#include "dlog.h"
#include "device/pulse_rig.h"
#include "player/player.h"

namespace {

using namespace std::chrono_literals;

bool have_server() {
    return std::getenv("PULSE_SERVER") != nullptr;
}

// Amplitude of `freq` in channel 0 of interleaved stereo, over `n` frames from `at`.
double goertzel(const std::vector<float>& s, std::size_t at, std::size_t n, double freq) {
    const double w = 2 * std::numbers::pi * freq / 48000, c = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double s0 = s[2 * (at + i)] + c * s1 - s2;
        s2 = s1, s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
    return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(n);
}

std::vector<float> read_floats(const std::filesystem::path& p) {
    const std::string raw = test::read_file(p);
    std::vector<float> v(raw.size() / sizeof(float));
    std::memcpy(v.data(), raw.data(), v.size() * sizeof(float));
    return v;
}

// Records `secs` seconds of the sink's monitor into a file while `play` runs.
std::vector<float> record(const std::string& sink, int secs, const std::function<void()>& play) {
    test::TempDir dir;
    const auto file = dir.path() / "rec.raw";
    std::thread rec([&] {
        test::run({"timeout", std::to_string(secs), "parec", "--device=" + sink + ".monitor",
                   "--raw", "--format=float32le", "--rate=48000", "--channels=2",
                   "--latency-msec=20", file.string()});
    });
    play();
    rec.join();
    return read_floats(file);
}

double best_amplitude(const std::vector<float>& rec, double freq) {
    double best = 0;
    for (std::size_t at = 0; at + 4800 <= rec.size() / 2; at += 2400) {
        best = std::max(best, goertzel(rec, at, 4800, freq));
    }
    return best;
}

TEST(Pulse, ListsTheSinksByDescription) {
    if (!have_server()) GTEST_SKIP() << "PULSE_SERVER is not set";
    auto sinks = device::list_sinks();
    ASSERT_TRUE(sinks.ok()) << sinks.error();
    std::vector<std::string> names;
    for (const auto& s : sinks.value())
        names.push_back(s.description);
    EXPECT_NE(std::find(names.begin(), names.end(), "Out0"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "Out1"), names.end());
    auto def = device::default_sink();
    ASSERT_TRUE(def.ok()) << def.error();
    ASSERT_TRUE(def.value().has_value());
}

TEST(Pulse, ToneReachesTheChosenSinkAtTheRightLevel) {
    if (!have_server()) GTEST_SKIP() << "PULSE_SERVER is not set";
    // Sinks of its own: other tests play into the shared daemon's sinks at the same time.
    test::Module sink_a(test::null_sink("kvtone_a", "KvToneA")),
        sink_b(test::null_sink("kvtone_b", "KvToneB"));
    ASSERT_TRUE(sink_a.ok() && sink_b.ok());
    auto made = player::Player::new_out("KvToneA");
    ASSERT_TRUE(made.ok()) << made.error();
    auto& p = *made.value();
    EXPECT_EQ(p.local_out_name(), "KvToneA");
    const auto bytes = test::bytes_of(
        test::fixture("tone05_8000_44100.flac",
                      {"-f", "lavfi", "-i", "aevalsrc=0.5*sin(2*PI*1000*t):c=stereo:d=8:s=44100"}));

    // The volume is set before the load: set after it, the first blocks could already be out
    // at full volume on a slow run.
    p.set_volume(0.5f);
    const auto rec = record("kvtone_a", 4, [&] {
        ASSERT_TRUE(p.load("tone.flac", bytes).ok());
        for (int i = 0; i < 300; ++i) {
            p.tick();
            std::this_thread::sleep_for(10ms);
        }
    });
    ASSERT_GT(rec.size(), 48000u * 2);
    EXPECT_NEAR(best_amplitude(rec, 1000), 0.25, 0.01);
    EXPECT_EQ(p.local_sink()->stream().failed(), false);

    // An unknown description changes nothing.
    auto r = p.set_output(nullptr, std::string("Nulle part"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "device de sortie introuvable : « Nulle part »");
    EXPECT_EQ(p.local_out_name(), "KvToneA");

    // Switching to the second sink moves the sound without touching the chain.
    ASSERT_TRUE(p.set_output(nullptr, std::string("KvToneB")).ok());
    EXPECT_EQ(p.local_out_name(), "KvToneB");
    const auto rec0 = record("kvtone_b", 2, [&] {
        for (int i = 0; i < 150; ++i) {
            p.tick();
            std::this_thread::sleep_for(10ms);
        }
    });
    EXPECT_NEAR(best_amplitude(rec0, 1000), 0.25, 0.01);
    EXPECT_TRUE(p.has_track());
    EXPECT_FALSE(p.is_stopped());
}

// Index of the first sample of the longest run of silence (channel 0) that has sound on both
// sides, and the run's length in frames; {0, 0} when there is none.
std::pair<std::size_t, std::size_t> longest_gap(const std::vector<float>& rec) {
    const std::size_t frames = rec.size() / 2;
    std::pair<std::size_t, std::size_t> best{0, 0};
    bool heard = false;
    for (std::size_t i = 0; i < frames;) {
        if (rec[2 * i] != 0.0f) {
            heard = true;
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < frames && rec[2 * j] == 0.0f)
            ++j;
        if (heard && j < frames && j - i > best.second) best = {i, j - i};
        i = j;
    }
    return best;
}

// Pause silences the sink at once, before what the output had queued has played; play then
// goes on from the very sample where the sound stopped, nothing lost and nothing repeated. A
// load while paused drops what was held: none of the paused entry is heard after it.
TEST(Pulse, PauseStopsTheSinkAtOnceAndPlayGoesOnFromThere) {
    if (!have_server()) GTEST_SKIP() << "PULSE_SERVER is not set";
    test::Module sink(test::null_sink("kvpause", "KvPause"));
    ASSERT_TRUE(sink.ok());
    auto made = player::Player::new_out("KvPause");
    ASSERT_TRUE(made.ok()) << made.error();
    auto& p = *made.value();
    // 48 kHz: no resampling, so the sine reaches the sink sample for sample. At 1,234 Hz no
    // whole number of blocks makes whole periods, so a lost or repeated block shows.
    const double f1 = 1234, f2 = 2345;
    const auto tone = [](double f) {
        const std::string hz = std::to_string(static_cast<int>(f));
        return test::bytes_of(test::fixture(
            "sine05_" + hz + "_48000.flac",
            {"-f", "lavfi", "-i", "aevalsrc=0.5*sin(2*PI*" + hz + "*t):c=stereo:d=20:s=48000",
             "-sample_fmt", "s32"}));
    };
    const auto a = tone(f1), b = tone(f2);
    auto tick_for = [&](auto done) {
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (!done() && std::chrono::steady_clock::now() < until) {
            p.tick();
            std::this_thread::sleep_for(10ms);
        }
        return done();
    };
    const auto played = [&](double secs) {
        return [&p, secs] { return p.position() >= std::chrono::duration<double>(secs); };
    };

    for (const bool load_while_paused : {false, true}) {
        SCOPED_TRACE(load_while_paused ? "a load while paused" : "pause and play");
        std::atomic<bool> done{false};
        const auto rec = record("kvpause", 8, [&] {
            ASSERT_TRUE(p.load("a.flac", a).ok());
            ASSERT_TRUE(tick_for(played(1.5)));
            p.pause();
            // Silenced now, not once the queued sound has played out.
            EXPECT_TRUE(p.local_sink()->stream().corked());
            EXPECT_TRUE(tick_for([&] { return p.clock()->parked.load(); }));
            if (load_while_paused) {
                ASSERT_TRUE(p.load("b.flac", b).ok());
            } else {
                p.play();
            }
            EXPECT_TRUE(tick_for(played(1.5)));
            done = true;
        });
        ASSERT_TRUE(done.load()) << "the recording ended before the player was done";
        const auto [at, len] = longest_gap(rec);
        ASSERT_GT(len, 4800u) << "no pause heard";
        const std::size_t before = at - 1, after = at + len;
        ASSERT_GE(before, 1u);
        ASSERT_LE(2 * (after + 480), rec.size());
        if (!load_while_paused) {
            // The sine's own recurrence carries the two samples before the gap into the two
            // after it.
            const double c = 2 * std::cos(2 * std::numbers::pi * f1 / 48000);
            const double x0 = rec[2 * (before - 1)], x1 = rec[2 * before];
            const double y0 = c * x1 - x0, y1 = c * y0 - x1;
            EXPECT_NEAR(rec[2 * after], y0, 0.01);
            EXPECT_NEAR(rec[2 * (after + 1)], y1, 0.01);
            // And on without a break past what the output held (a quarter of a second: a
            // longer span would also judge the machine's load, not the pause).
            const std::size_t span = 12000;
            ASSERT_LE(2 * (after + span), rec.size());
            double worst = 0;
            std::size_t worst_at = after;
            for (std::size_t n = after + 2; n < after + span; ++n) {
                const double e = std::abs(rec[2 * n] - (c * rec[2 * (n - 1)] - rec[2 * (n - 2)]));
                if (e > worst) worst = e, worst_at = n;
            }
            EXPECT_LT(worst, 0.01) << "a break " << (worst_at - after) / 48 << " ms after the gap";
        } else {
            EXPECT_LT(goertzel(rec, after, 480, f1), 0.05);
            EXPECT_NEAR(goertzel(rec, after, 480, f2), 0.5, 0.05);
        }
        p.stop();
    }
}

// The sound server restarts under a playing entry: the loss shows and is logged once, and
// the output comes back by itself within seconds, logged once, without touching the chain.
TEST(Pulse, OutputComesBackAfterTheServerRestarts) {
    if (!have_server()) GTEST_SKIP() << "PULSE_SERVER is not set";
    // A daemon of its own: restarting the shared one would disturb the other tests.
    test::TempHome home;
    test::TempDir dir;
    const std::string tools = KAVRI_TEST_TOOLS;  // <source>/tests/tools
    const std::string script =
        tools.substr(0, tools.size() - std::string("tests/tools").size()) + "scripts/pulse.sh";
    const std::string daemon = (dir.path() / "pa").string();
    ASSERT_EQ(test::run({script, "start", daemon}), 0);
    struct Restore {
        std::string server = std::getenv("PULSE_SERVER");
        std::string script, daemon;
        ~Restore() {
            test::run({script, "stop", daemon});
            setenv("PULSE_SERVER", server.c_str(), 1);
        }
    } restore{std::getenv("PULSE_SERVER"), script, daemon};
    setenv("PULSE_SERVER", ("unix:" + daemon + "/native").c_str(), 1);
    dlog::init();
    dlog::clear();
    dlog::set_enabled(true);
    auto count = [](std::string_view text) {
        int n = 0;
        for (const auto& l : dlog::lines())
            n += l.find(text) != std::string::npos;
        return n;
    };

    auto made = player::Player::new_out(std::nullopt);
    ASSERT_TRUE(made.ok()) << made.error();
    auto& p = *made.value();
    const auto bytes = test::bytes_of(test::fixture(
        "tone05_30000_44100.flac",
        {"-f", "lavfi", "-i", "aevalsrc=0.5*sin(2*PI*1000*t):c=stereo:d=30:s=44100"}));
    ASSERT_TRUE(p.load("tone.flac", bytes).ok());
    p.set_volume(0.5f);
    auto tick_until = [&](auto done, std::chrono::seconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < until) {
            p.tick();
            std::this_thread::sleep_for(10ms);
        }
        return done();
    };
    tick_until([] { return false; }, 1s);
    EXPECT_FALSE(p.output_lost());

    ASSERT_EQ(test::run({script, "stop", daemon}), 0);
    ASSERT_TRUE(tick_until([&] { return p.output_lost(); }, 10s));
    tick_until([] { return false; }, 1s);  // still down: no new line per attempt
    EXPECT_EQ(count("[out] sortie locale perdue : "), 1);

    ASSERT_EQ(test::run({script, "start", daemon}), 0);
    const auto back = std::chrono::steady_clock::now();
    // Retries come at most 5 s apart; the deadline is only reached by a retry that never comes.
    ASSERT_TRUE(tick_until([&] { return !p.output_lost(); }, 60s));
    const auto took = std::chrono::steady_clock::now() - back;
    RecordProperty(
        "recovery_ms",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_EQ(count("[out] sortie locale rétablie"), 1);
    EXPECT_EQ(count("[out] sortie locale perdue : "), 1);
    EXPECT_TRUE(p.has_track());
    EXPECT_FALSE(p.is_stopped());

    const auto rec = record("out0", 2, [&] { tick_until([] { return false; }, 2s); });
    EXPECT_NEAR(best_amplitude(rec, 1000), 0.25, 0.01);

    // Lost while paused (the driver parked, the stream corked): noticed and reopened without
    // waiting for play, and play is heard on the new stream.
    p.pause();
    ASSERT_TRUE(tick_until([&] { return p.clock()->parked.load(); }, 10s));
    ASSERT_EQ(test::run({script, "stop", daemon}), 0);
    ASSERT_TRUE(tick_until([&] { return p.output_lost(); }, 10s));
    EXPECT_TRUE(p.is_paused());
    ASSERT_EQ(test::run({script, "start", daemon}), 0);
    ASSERT_TRUE(tick_until([&] { return !p.output_lost(); }, 20s));
    EXPECT_EQ(count("[out] sortie locale perdue : "), 2);
    EXPECT_EQ(count("[out] sortie locale rétablie"), 2);
    p.play();
    const auto again = record("out0", 2, [&] { tick_until([] { return false; }, 2s); });
    EXPECT_NEAR(best_amplitude(again, 1000), 0.25, 0.01);
    dlog::set_enabled(false);
}

}  // namespace
