// The visualizer's signal routines: the min/max history's bookkeeping, the low-pass filter
// against sox on the same samples, and the cutoff slider mapping.
#include "visualizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "support.h"

using visualizer::Column;
using visualizer::Lowpass;
using visualizer::Scope;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

void push_n(Scope& s, std::uint64_t n, float v = 0.0f) {
    for (std::uint64_t i = 0; i < n; ++i)
        s.push(v);
}

}  // namespace

TEST(Scope, BucketsPendingAndTotals) {
    struct Case {
        std::uint64_t pushed;
        std::size_t pairs;
        std::uint64_t pending, dropped;
        std::size_t columns1;  // columns(1) entries: the pairs plus a pending bucket
    };
    const std::uint64_t full = Scope::kMaxPairs * Scope::kBucket;
    for (const Case& c :
         {Case{0, 0, 0, 0, 0}, Case{63, 0, 63, 0, 1}, Case{64, 1, 0, 0, 1}, Case{65, 1, 1, 0, 2},
          Case{full, Scope::kMaxPairs, 0, 0, Scope::kMaxPairs},
          Case{full + 64, Scope::kMaxPairs, 0, 1, Scope::kMaxPairs},
          Case{full + 64 * 5 + 3, Scope::kMaxPairs, 3, 5, Scope::kMaxPairs + 1}}) {
        Scope s;
        push_n(s, c.pushed);
        SCOPED_TRACE(c.pushed);
        EXPECT_EQ(s.total(), c.pushed);
        EXPECT_EQ(s.pairs(), c.pairs);
        EXPECT_EQ(s.pending(), c.pending);
        EXPECT_EQ(s.dropped(), c.dropped);
        EXPECT_EQ(s.columns(1).size(), c.columns1);
        EXPECT_EQ(s.total(), (s.dropped() + s.pairs()) * 64 + s.pending());
        EXPECT_LE(s.memory(), Scope::kMaxPairs * 8);
    }
}

TEST(Scope, ColumnsKeepAbsolutePositions) {
    // After one pair was dropped the oldest stored pair is absolute bucket 1: with two buckets
    // per column it sits alone in column 0, and buckets 2 and 3 share column 1.
    Scope s;
    push_n(s, 64, 0.5f);  // bucket 0, dropped later
    s.push(-0.25f);       // bucket 1
    push_n(s, 63, 0.0f);
    s.push(0.75f);  // bucket 2
    push_n(s, 63, 0.0f);
    push_n(s, Scope::kMaxPairs * 64 - 2 * 64);
    ASSERT_EQ(s.dropped(), 1u);
    const auto cols = s.columns(2);
    ASSERT_GE(cols.size(), 2u);
    EXPECT_EQ(cols[0].index, 0u);
    EXPECT_EQ(cols[0].min, -0.25f);
    EXPECT_EQ(cols[0].max, 0.0f);
    EXPECT_EQ(cols[1].index, 1u);
    EXPECT_EQ(cols[1].max, 0.75f);
    // k = 0 groups like k = 1.
    const auto one = s.columns(1), zero = s.columns(0);
    ASSERT_EQ(one.size(), zero.size());
    EXPECT_EQ(one.front().index, 1u);
    EXPECT_EQ(zero.back().index, one.back().index);
    // The reused form gives the same and keeps its storage.
    std::vector<Column> reused;
    s.columns_into(2, reused);
    const auto* data = reused.data();
    s.columns_into(2, reused);
    EXPECT_EQ(reused.data(), data);
    EXPECT_EQ(reused.size(), cols.size());
    // From bucket 4 on: the first columns are left out, the rest are the same.
    s.columns_into(2, reused, 4);
    ASSERT_EQ(reused.size(), cols.size() - 2);
    EXPECT_EQ(reused.front().index, 2u);
    EXPECT_EQ(reused.back().index, cols.back().index);
    s.columns_into(2, reused, 1u << 30);  // beyond everything, the pending bucket included
    EXPECT_TRUE(reused.empty());
}

TEST(Scope, PointsByAgeAndPending) {
    Scope s;
    push_n(s, 64 * 3, 0.1f);
    // Nothing pending: ages are exact multiples of 64, oldest first.
    auto p = s.points(1e9f);
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0].age, 128.0f);
    EXPECT_EQ(p[2].age, 0.0f);
    EXPECT_EQ(s.points(64.0f).size(), 2u);
    EXPECT_TRUE(s.points(-1.0f).empty());
    s.push(0.9f);
    p = s.points(-1.0f);  // a negative span still reports the pending bucket
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].age, 0.0f);
    EXPECT_EQ(p[0].max, 0.9f);
}

TEST(Scope, NaNSamplesAreIgnoredUnlessAlone) {
    Scope s;
    s.push(kNaN);
    s.push(0.5f);
    s.push(kNaN);
    s.push(-0.5f);
    push_n(s, 60, kNaN);
    ASSERT_EQ(s.pairs(), 1u);
    auto c = s.columns(1);
    EXPECT_EQ(c[0].min, -0.5f);
    EXPECT_EQ(c[0].max, 0.5f);
    // A bucket of NaN only stays NaN; merged into a column it gives way to the neighbour.
    push_n(s, 64, kNaN);
    c = s.columns(2);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].min, -0.5f);
    EXPECT_TRUE(std::isnan(s.columns(1)[1].max));
}

TEST(Lowpass, RatioClampedAtBothEnds) {
    auto coeffs = [](float cutoff, float rate) {
        Lowpass f;
        f.set_cutoff(cutoff, rate);
        return f;
    };
    struct Case {
        float cutoff, rate, same_cutoff, same_rate;
    };
    for (const Case& c :
         {Case{24000, 48000, 0.4999f * 48000, 48000}, Case{30000, 48000, 0.4999f * 48000, 48000},
          Case{0.1f, 48000, 4.8f, 48000}, Case{0, 48000, 4.8f, 48000}, Case{500, 0, 1, 2.0004f},
          Case{0, 0, 1, 2.0004f}}) {
        const Lowpass a = coeffs(c.cutoff, c.rate), b = coeffs(c.same_cutoff, c.same_rate);
        SCOPED_TRACE(c.cutoff);
        EXPECT_NEAR(a.b0, b.b0, 1e-6f);
        EXPECT_NEAR(a.a1, b.a1, 1e-6f);
        EXPECT_NEAR(a.a2, b.a2, 1e-6f);
        EXPECT_TRUE(std::isfinite(a.b0) && std::isfinite(a.a1) && std::isfinite(a.a2));
    }
    // set_cutoff keeps the history; reset clears it.
    Lowpass f;
    f.set_cutoff(500, 48000);
    f.process(1.0f);
    f.set_cutoff(1000, 48000);
    EXPECT_EQ(f.x1, 1.0f);
    f.reset();
    EXPECT_EQ(f.x1, 0.0f);
    EXPECT_EQ(f.y1, 0.0f);
}

TEST(Lowpass, BlocksConstantAndEmpty) {
    EXPECT_TRUE(visualizer::lowpass({}, 500, 48000).empty());
    for (float cutoff : {20.0f, 500.0f, 16000.0f}) {
        const std::vector<float> in(2500, 0.7f);
        const auto out = visualizer::lowpass(in, cutoff, 48000);
        ASSERT_EQ(out.size(), in.size());
        for (float y : out)
            ASSERT_NEAR(y, 0.7f, 2e-4f) << cutoff;
    }
    // lowpass_into replaces what `out` held.
    std::vector<float> out(9000, 3.0f);
    const std::vector<float> in(10, 0.25f);
    visualizer::lowpass_into(in, 500, 44100, out);
    ASSERT_EQ(out.size(), 10u);
    EXPECT_NEAR(out[9], 0.25f, 1e-5f);
}

TEST(Lowpass, MatchesSoxOnNoise) {
    // Seeded noise starting at 0, so sox's zero history and the primed history agree.
    std::mt19937 rng(1234);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    std::vector<float> in(48000);
    for (auto& x : in)
        x = dist(rng);
    in[0] = 0.0f;
    test::TempDir dir;
    const auto raw = dir.path() / "in.raw", filtered = dir.path() / "out.raw";
    test::write_file(raw, std::string(reinterpret_cast<const char*>(in.data()), in.size() * 4));
    struct Case {
        int rate;
        float cutoff;
    };
    // Below about 100 Hz the single-precision poles drift from sox's double ones by more.
    for (const Case& c : {Case{44100, 100}, Case{44100, 500}, Case{44100, 5000}, Case{44100, 20000},
                          Case{48000, 100}, Case{48000, 500}, Case{48000, 16000}}) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, cutoff " << c.cutoff);
        const std::string rate = std::to_string(c.rate);
        ASSERT_EQ(
            test::run({"sox", "-D", "-r", rate, "-c", "1", "-t", "f32", raw.string(), "-t", "f32",
                       filtered.string(), "lowpass", "-2", std::to_string(c.cutoff), "1q"}),
            0);
        const std::string bytes = test::read_file(filtered);
        ASSERT_EQ(bytes.size(), in.size() * 4);
        std::vector<float> ref(in.size());
        std::memcpy(ref.data(), bytes.data(), bytes.size());
        const auto ours = visualizer::lowpass(in, c.cutoff, static_cast<float>(c.rate));
        float worst = 0;
        for (std::size_t i = 0; i < in.size(); ++i)
            worst = std::max(worst, std::fabs(ours[i] - ref[i]));
        EXPECT_LT(worst, 1e-4f);
    }
}

TEST(Cutoff, SliderMapping) {
    struct Case {
        float hz, pos;
    };
    for (const Case& c :
         {Case{10, 0}, Case{20, 0}, Case{500, 0.4815f}, Case{16000, 1}, Case{20000, 1}}) {
        EXPECT_NEAR(visualizer::cutoff_to_pos(c.hz), c.pos, 1e-4f) << c.hz;
    }
    EXPECT_FLOAT_EQ(visualizer::pos_to_cutoff(-1), 20.0f);
    EXPECT_FLOAT_EQ(visualizer::pos_to_cutoff(0), 20.0f);
    EXPECT_FLOAT_EQ(visualizer::pos_to_cutoff(2), 16000.0f);
    EXPECT_NEAR(visualizer::pos_to_cutoff(0.5f), 565.7f, 0.1f);
    for (float hz : {20.0f, 55.0f, 500.0f, 4321.0f, 16000.0f})
        EXPECT_NEAR(visualizer::pos_to_cutoff(visualizer::cutoff_to_pos(hz)), hz, hz * 1e-5f);
}
