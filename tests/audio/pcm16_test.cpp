/*
 * Compares the batch conversion of float samples to 16-bit little-endian bytes with the
 * single-sample conversion, which serves as the reference. For each length from 0 to 40, a run of
 * special values slides over random samples so that it meets block boundaries and leftovers alike.
 * Each output pair is then rebuilt and compared, and a marker byte behind the output shows an
 * overrun.
 */
#include "audio/pcm16.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

// The vector paths (eight, then four at a time) give the one-sample rule's bytes, whatever
// the length and wherever the special values fall.
TEST(Pcm16, BlocksMatchTheOneSampleRule) {
    const float specials[] = {1.5f,
                              -1.5f,
                              1.0f,
                              -1.0f,
                              0.99999f,
                              -0.0f,
                              1e-9f,
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN(),
                              -std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::denorm_min()};
    std::mt19937 rng(15);
    std::uniform_real_distribution<float> any(-1.2f, 1.2f);
    for (std::size_t len = 0; len <= 40; ++len) {
        // The minimum of 1 gives length 0 one pass, so empty input is converted too.
        for (std::size_t at = 0; at < std::max<std::size_t>(len, 1); ++at) {
            std::vector<float> in(len);
            for (float& x : in)
                x = any(rng);
            for (std::size_t k = 0; k < std::size(specials) && at + k < len; ++k)
                in[at + k] = specials[k];
            std::vector<std::uint8_t> out(2 * len + 2, 0xaa);
            audio::to_s16le(in, out.data());
            for (std::size_t i = 0; i < len; ++i) {
                const auto want = static_cast<std::uint16_t>(audio::to_s16(in[i]));
                // Low byte first; the shift binds tighter than the OR.
                ASSERT_EQ(out[2 * i] | out[2 * i + 1] << 8, want)
                    << "length " << len << ", sample " << i << " = " << in[i];
            }
            EXPECT_EQ(out[2 * len], 0xaa) << "nothing written past the end";
        }
    }
}

}  // namespace
