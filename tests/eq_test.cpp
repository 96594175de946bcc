#include "eq.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <numbers>
#include <vector>

namespace {

// Steady-state gain in dB of a sine through the equaliser.
double sine_gain_db(eq::Eq& e, double freq, std::uint32_t rate) {
    const std::size_t n = rate;  // one second
    double in_e = 0, out_e = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const float x = static_cast<float>(0.25 * std::sin(2 * std::numbers::pi * freq * i / rate));
        const float y = e.process(0, x);
        if (i > n / 2) in_e += double(x) * x, out_e += double(y) * y;
    }
    return 10 * std::log10(out_e / in_e);
}

// At every rate, a tone at a band's own frequency comes out with the band's whole gain for a
// peak and half of it (in dB) for a shelf; a band above what the rate can carry works at the
// highest frequency it can.
TEST(Eq, EachBandIsHeardAtItsFrequencyAtEveryRate) {
    for (std::uint32_t rate : {22050u, 44100u, 48000u, 96000u}) {
        for (float gain : {-12.0f, -3.5f, 6.0f, 12.0f}) {
            for (std::size_t b = 0; b < eq::kBands; ++b) {
                eq::Eq e(2, rate);
                e.set_gain_db(b, gain);
                const auto& band = eq::kBandTable[b];
                const double f = e.band(b).effective_freq();
                const double want = band.kind == eq::Kind::Peaking ? gain : gain / 2;
                EXPECT_NEAR(sine_gain_db(e, f, rate), want, 0.1)
                    << "rate " << rate << " gain " << gain << " band " << b << " at " << f << " Hz";
            }
        }
    }
}

TEST(Eq, MeasuredBandGains) {
    struct Case {
        std::size_t band;
        float gain;
        double freq;
        double expect_db;
        double tol;
    };
    const Case cases[] = {
        {2, 12.0f, 800, 12.0, 0.1},                               // peaking centre: full gain
        {2, -12.0f, 800, -12.0, 0.1}, {0, 12.0f, 20, 12.0, 0.5},  // low shelf well below its corner
        {5, 12.0f, 20000, 12.0, 1.0},  // high shelf near the top (48 kHz)
        {2, 12.0f, 8000, 0.0, 0.3},    // far from a peak: unchanged
    };
    for (const auto& c : cases) {
        eq::Eq e(2, 48000);
        e.set_gain_db(c.band, c.gain);
        EXPECT_NEAR(sine_gain_db(e, c.freq, 48000), c.expect_db, c.tol) << "band " << c.band;
    }
}

TEST(Eq, FlatPassesThroughAndOffIsExact) {
    eq::Eq e(2, 44100);
    std::vector<float> x(4096), y;
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = std::sin(0.01f * i) * 0.7f;
    y = x;
    e.process_block(y);
    for (std::size_t i = 0; i < x.size(); ++i)
        EXPECT_NEAR(y[i], x[i], 2e-4);

    e.set_gain_db(3, 9.0f);
    e.set_enabled(false);
    y = x;
    e.process_block(y);
    EXPECT_EQ(y, x);
}

TEST(Eq, FrequencyLimitAndClamps) {
    EXPECT_FLOAT_EQ(eq::Eq(2, 22050).band(5).effective_freq(), 10804.5f);
    EXPECT_FLOAT_EQ(eq::Eq(2, 16000).band(5).effective_freq(), 7840.0f);
    EXPECT_FLOAT_EQ(eq::Eq(2, 48000).band(5).effective_freq(), 16000.0f);
    eq::Biquad nan_band(eq::Kind::Peaking, std::numeric_limits<float>::quiet_NaN(), 1.0f, 0, 44100);
    EXPECT_FLOAT_EQ(nan_band.effective_freq(), 0.5f * 44100 * 0.98f);

    eq::Eq e(2, 44100);
    e.set_gain_db(0, 20.0f);
    e.set_gain_db(1, -30.0f);
    e.set_gain_db(6, 5.0f);  // ignored
    e.set_gain_db(2, std::numeric_limits<float>::quiet_NaN());
    const auto g = e.gains();
    EXPECT_EQ(g[0], 12.0f);
    EXPECT_EQ(g[1], -12.0f);
    EXPECT_EQ(g[2], 0.0f);
}

TEST(Eq, SettingTheSameEnabledValueKeepsTheState) {
    // An impulse leaves a tail in the state; re-enabling must not cut it.
    eq::Eq a(1, 44100), b(1, 44100);
    a.set_gain_db(0, 12.0f);
    b.set_gain_db(0, 12.0f);
    a.process(0, 1.0f);
    b.process(0, 1.0f);
    a.set_enabled(true);
    EXPECT_EQ(a.process(0, 0.0f), b.process(0, 0.0f));
    b.set_enabled(false);
    b.set_enabled(true);  // a change: state cleared
    EXPECT_NE(a.process(0, 0.0f), b.process(0, 0.0f));
}

TEST(Eq, EachChannelHasItsOwnState) {
    for (std::uint16_t ch : {2, 6}) {
        eq::Eq e(ch, 48000);
        e.set_gain_db(1, 12.0f);
        std::vector<float> block(ch * 64, 0.0f);
        block[0] = 1.0f;  // impulse on channel 0 only
        e.process_block(block);
        for (std::size_t i = 0; i < block.size(); ++i) {
            if (i % ch == 0) continue;
            EXPECT_EQ(block[i], 0.0f) << "channels " << ch << " sample " << i;
        }
    }
}

// Blocks of any length, split anywhere on frame boundaries, give the same bits as filtering
// one sample at a time, for every channel count (the stereo path is a separate loop).
TEST(Eq, BlocksMatchSampleBySample) {
    std::uint32_t seed = 2024;
    auto noise = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) - 0.5f;
    };
    for (std::uint16_t ch : {1, 2, 3, 6}) {
        eq::Eq blocks(std::vector<float>{6, -4, 3, -9, 12, 5}, ch, 44100);
        eq::Eq single(std::vector<float>{6, -4, 3, -9, 12, 5}, ch, 44100);
        for (std::size_t frames : {0u, 1u, 7u, 470u, 33u}) {
            std::vector<float> x(frames * ch);
            for (float& v : x)
                v = noise();
            std::vector<float> want = x;
            for (std::size_t i = 0; i < want.size(); ++i)
                want[i] = single.process(i % ch, want[i]);
            blocks.process_block(x);
            ASSERT_EQ(x, want) << "channels " << ch << ", block of " << frames << " frames";
        }
    }
}

class Constant final : public audio::Source {
  public:
    std::size_t read(std::span<float> out, audio::ReadStatus& st) noexcept override {
        std::fill(out.begin(), out.end(), 0.5f);
        st = audio::ReadStatus::Ok;
        return out.size();
    }
    std::uint16_t channels() const noexcept override { return 2; }
    std::uint32_t sample_rate() const noexcept override { return 48000; }
};

TEST(EqControl, ClampsAndSetAllUsesTheShorterLength) {
    eq::EqControl c;
    c.set_all(std::vector<float>{1, 2, 3, 20});
    EXPECT_EQ(c.gains(), (std::array<float, 6>{1, 2, 3, 12, 0, 0}));
    c.set_all(std::vector<float>{-1, -2, -3, -4, -5, -6, -7, -8});
    EXPECT_EQ(c.gains(), (std::array<float, 6>{-1, -2, -3, -4, -5, -6}));
    c.set_gain_db(9, 3.0f);
    EXPECT_EQ(c.gains()[5], -6.0f);
}

TEST(EqSource, FollowsTheControlFromTheNextBlock) {
    auto control = std::make_shared<eq::EqControl>();
    eq::EqSource s(std::make_unique<Constant>(), control);
    std::vector<float> block(512);
    audio::ReadStatus st;
    s.read(block, st);
    EXPECT_NEAR(block.back(), 0.5f, 1e-5);
    control->set_gain_db(0, 12.0f);  // a DC signal sits under the low shelf: +12 dB
    for (int i = 0; i < 200; ++i)
        s.read(block, st);
    EXPECT_NEAR(block.back(), 0.5f * std::pow(10.0f, 12.0f / 20.0f), 0.02);
    control->set_enabled(false);
    s.read(block, st);
    EXPECT_EQ(block.front(), 0.5f);
}

// A band set while the chain reads its settings must end up with the new gain, not the new
// change mark over the old gain. Each trial races one change against the chain's reads.
TEST(EqSource, AChangeRacingTheChainIsNeverLost) {
    auto control = std::make_shared<eq::EqControl>();
    eq::EqSource s(std::make_unique<Constant>(), control);
    std::vector<float> block(2);
    audio::ReadStatus st;
    // Fewer trials on a busy machine: the two threads then rarely run at the same time.
    constexpr int kTrials = 100000;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    std::atomic<int> go{-1}, done{-1};
    std::thread writer([&] {
        for (int k = 0; k < kTrials; ++k) {
            while (go.load(std::memory_order_acquire) != k) {
                if (go.load(std::memory_order_acquire) == kTrials) return;
                std::this_thread::yield();
            }
            // Two changes in a row: the chain may be reading the settings of the first while
            // the second lands.
            control->set_gain_db(0, static_cast<float>(k % 23 - 11));
            control->set_gain_db(0, static_cast<float>(k % 19 - 9));
            done.store(k, std::memory_order_release);
        }
    });
    int lost = 0;
    for (int k = 0; k < kTrials; ++k) {
        if (std::chrono::steady_clock::now() > until) {
            go.store(kTrials, std::memory_order_release);
            break;
        }
        go.store(k, std::memory_order_release);
        while (done.load(std::memory_order_acquire) != k)
            s.read(block, st);
        s.read(block, st);
        if (s.equaliser().band(0).gain() != control->gains()[0]) {
            ++lost;
            control->set_gain_db(0, 0.0f);  // start the next trial in step
            s.read(block, st);
        }
    }
    writer.join();
    EXPECT_EQ(lost, 0);
}

}  // namespace
