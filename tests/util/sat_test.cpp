/*
 * Checks that util::sat_cast turns a double into an integer by cutting toward zero and pinning
 * out-of-range values to the nearest limit, with NaN giving 0. Each row is cast to three integer
 * types; util::sat_secs is then checked for seconds turned into nanoseconds, including one value
 * too large to fit.
 */
#include "util/sat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

TEST(SatCast, TruncatesAndClampsToTheRange) {
    constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    constexpr auto i64_max = std::numeric_limits<std::int64_t>::max();
    constexpr auto i64_min = std::numeric_limits<std::int64_t>::min();
    constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        double v;
        std::int64_t i64;
        std::uint64_t u64;
        std::uint8_t u8;
    };
    // 9223372036854775808.0 is 2^63, one more than int64_t can hold: the signed cast gives
    // i64_max, the unsigned one is exact, and uint8_t stops at 255.
    const Case cases[] = {
        {0.0, 0, 0, 0},
        {2.9, 2, 2, 2},
        {-2.9, -2, 0, 0},
        {255.5, 255, 255, 255},
        {1e300, i64_max, u64_max, 255},
        {-1e300, i64_min, 0, 0},
        {9223372036854775808.0, i64_max, 9223372036854775808u, 255},
        {kInf, i64_max, u64_max, 255},
        {-kInf, i64_min, 0, 0},
        {kNan, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.v);
        EXPECT_EQ(util::sat_cast<std::int64_t>(c.v), c.i64);
        EXPECT_EQ(util::sat_cast<std::uint64_t>(c.v), c.u64);
        EXPECT_EQ(util::sat_cast<std::uint8_t>(c.v), c.u8);
    }
    EXPECT_EQ(util::sat_secs(1.5).count(), 1'500'000'000);
    EXPECT_EQ(util::sat_secs(1e300), std::chrono::nanoseconds::max());
}

}  // namespace
