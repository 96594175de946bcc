// The scene window's pure half: scene list, music inputs and clocks, the processor images,
// the credit stars and rows.
#include "copper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <regex>
#include <set>
#include <vector>

#include "util/row_pool.h"

namespace {

using copper::Image;

uint8_t channel(uint32_t px, int k) {
    return static_cast<uint8_t>(px >> (8 * k));
}

// Index into the 16-colour table of a pixel, or −1.
int colour_index(uint32_t px) {
    // A pixel outside the table yields −1, which no expected index equals, so a blended or wrong
    // colour fails the comparison instead of passing as its nearest match.
    for (int k = 0; k < 16; ++k)
        if (copper::colour(size_t(k)) == px) return k;
    return -1;
}

TEST(Copper, SceneListAndMigration) {
    EXPECT_EQ(copper::kScenes[copper::kQuasar3].name, "QUASAR 3");
    EXPECT_EQ(copper::kScenes[copper::kCredits].name, "CREDITS");
    for (size_t i = 3; i < 18; ++i)
        EXPECT_EQ(copper::kScenes[i].gpu_kind, int(i) - 3);
    EXPECT_EQ(copper::scene(25).name, "VAGUES");
    struct Case {
        size_t mode;
        uint32_t version;
        size_t want;
    };
    // The same number means different scenes in different versions: 12 becomes 13 from version 0
    // but stays 12 from version 3 on. At version 0 both 15 and 16 end at 16, so the mapping is not
    // one-to-one.
    for (auto c : {Case{12, 0, 13}, Case{4, 0, 4}, Case{15, 0, 16}, Case{16, 0, 16}, Case{6, 1, 7},
                   Case{5, 1, 5}, Case{18, 2, 19}, Case{9, 2, 9}, Case{12, 3, 12}, Case{12, 7, 12}})
        EXPECT_EQ(copper::migrate_mode(c.mode, c.version), c.want) << c.mode << " v" << c.version;
}

TEST(Copper, BandGroupsForEveryBandCount) {
    struct Case {
        size_t n, b, m;
    };
    // A plain quarter of n would satisfy b for 40 and 80 bands, but not for 160 (40 against 41) or
    // 320 (80 against 82). The larger counts are what pin the split.
    for (auto c : {Case{40, 10, 26}, Case{80, 20, 53}, Case{160, 41, 107}, Case{320, 82, 214},
                   Case{512, 131, 342}}) {
        auto s = copper::band_split(c.n);
        EXPECT_EQ(s.b, c.b) << c.n;
        EXPECT_EQ(s.m, c.m) << c.n;
    }
    // Degenerate counts stay in range.
    EXPECT_EQ(copper::band_split(0).m, 0u);
    // An empty span must not lead to a division by zero; the exact comparisons with 0 would also
    // fail on NaN.
    auto l = copper::levels({});
    EXPECT_EQ(l.energy, 0.0f);
    EXPECT_EQ(l.bass, 0.0f);
}

TEST(Copper, KickSmoothingAndClocks) {
    std::vector<float> bands(40, 0.0f);
    // Ten of 40 bands is exactly the bass group that band_split gives. Energy is the mean over all
    // bands, 10 / 40 = 0.25, while the two other groups stay at zero.
    std::fill_n(bands.begin(), 10, 1.0f);
    auto l = copper::levels(bands);
    EXPECT_FLOAT_EQ(l.energy, 0.25f);
    EXPECT_FLOAT_EQ(l.bass, 1.0f);
    EXPECT_FLOAT_EQ(l.mid, 0.0f);
    EXPECT_FLOAT_EQ(l.treble, 0.0f);

    copper::MusicInputs m;
    // On a rise the kick takes the new value within one frame, but the smoothed bass only
    // approaches it: 1 − exp(−0.48) is about 0.38.
    m.update(l, 0.016f);
    EXPECT_FLOAT_EQ(m.kick, 1.0f);
    EXPECT_NEAR(m.smooth_bass, 1.0 - std::exp(-30.0 * 0.016), 1e-6);

    // Falling: the kick halves in about 69 ms, the smoothed bass in about 116 ms.
    copper::MusicInputs f{1.0f, 0.0f, 0.0f, 1.0f};
    // The two times are ln 2 / 10 and ln 2 / 6 seconds, so the falls run at rates of 10 and 6 per
    // second, against 30 for the rising bass.
    const copper::Levels silent;
    f.update(silent, 0.0693f);
    EXPECT_NEAR(f.kick, 0.5f, 1e-3);
    copper::MusicInputs g{1.0f, 0.0f, 0.0f, 1.0f};
    g.update(silent, 0.1155f);
    EXPECT_NEAR(g.smooth_bass, 0.5f, 1e-3);

    // A long stall advances the animation by at most 0.1 s. NaN and negative times count as 0, so
    // they can neither poison a clock nor turn it back.
    EXPECT_FLOAT_EQ(copper::frame_dt(0.5f), 0.1f);
    EXPECT_FLOAT_EQ(copper::frame_dt(0.016f), 0.016f);
    EXPECT_EQ(copper::frame_dt(NAN), 0.0f);
    EXPECT_EQ(copper::frame_dt(-1.0f), 0.0f);
    const float dt = copper::frame_dt(0.016f);
    // Energy speeds the clock up: at speed 2, full energy gives 3 · dt and silence leaves 2 · dt.
    EXPECT_FLOAT_EQ(copper::energy_step(dt, 2.0f, 1.0f), 3.0f * dt);  // QUASAR 3, speed 2, E 1
    EXPECT_FLOAT_EQ(copper::energy_step(dt, 2.0f, 0.0f), 2.0f * dt);

    float a = 0.0f, b = 0.0f;
    copper::advance_phases(a, b, 0.0f);
    EXPECT_FLOAT_EQ(a, 0.0015f);
    EXPECT_FLOAT_EQ(b, 0.0004f);
    // The step grows from 0.0015 in silence to 0.0135 at full energy, so 0.995 + 0.0135 = 1.0085
    // wraps to 0.0085. The tolerance covers the digits lost near 1.
    a = 0.995f;
    copper::advance_phases(a, b, 1.0f);
    EXPECT_NEAR(a, 0.0085f, 1e-6);
}

TEST(Copper, QuantisationAndRounding) {
    // Results are the sixteen multiples of 17 from 0 to 255. Input is clamped to 0..1 first, and
    // NaN needs its own answer because converting it to an integer is undefined.
    EXPECT_EQ(copper::q(0.0f), 0);
    EXPECT_EQ(copper::q(1.0f), 255);
    EXPECT_EQ(copper::q(0.5f), 136);  // 15 · 0.5 = 7.5 rounds away from zero
    EXPECT_EQ(copper::q(-3.0f), 0);
    EXPECT_EQ(copper::q(7.0f), 255);
    EXPECT_EQ(copper::q(NAN), 0);
    EXPECT_EQ(copper::nearest(2.5), 3.0);
    EXPECT_EQ(copper::nearest(-2.5), -3.0);
    // Around every half step, and one float either side: the same as rounding the float.
    for (int k = 0; k < 15; ++k) {
        // For k = 7 the half step is 0.5, where the result jumps from 7 · 17 = 119 to 8 · 17 =
        // 136. The neighbouring floats show that the jump is neither early nor late.
        const float half = (float(k) + 0.5f) / 15.0f;
        for (float x : {std::nextafter(half, 0.0f), half, std::nextafter(half, 1.0f)})
            EXPECT_EQ(copper::q(x), 17 * int(std::round(15.0f * x))) << x;
    }
}

TEST(Copper, CellCountsOfA640By360Window) {
    // The inset keeps 88 % of each side. Cell counts drop the remainder (563.2 / 3 = 187.7 gives
    // 187) and never go below 1, so an empty or NaN size still yields a cell to draw.
    auto in = copper::inset(0, 0, 640, 360);
    EXPECT_NEAR(in.w, 563.2f, 1e-3);
    EXPECT_NEAR(in.h, 316.8f, 1e-3);
    EXPECT_EQ(copper::cells(in.w, 3), 187u);
    EXPECT_EQ(copper::cells(in.h, 3), 105u);
    EXPECT_EQ(copper::cells(640, 8), 80u);
    EXPECT_EQ(copper::cells(360, 8), 45u);
    EXPECT_EQ(copper::cells(360, 14), 25u);
    EXPECT_EQ(copper::cells(0, 8), 1u);
    EXPECT_EQ(copper::cells(NAN, 8), 1u);
}

TEST(Copper, DuvezaBarsAndCheckerRows) {
    Image img;
    for (float b : {0.0f, 0.25f}) {
        copper::build_duveza(img, 25, b);
        ASSERT_EQ(img.height, 25u);
        // Colours advance by two per row and wrap at 16: row 7 has colour 15 and row 8 is back at
        // 1. Both values of B must give the same bars.
        for (uint32_t j = 0; j < 25; ++j)
            EXPECT_EQ(colour_index(img.at(0, j)), int((1 + 2 * j) & 15))
                << "B " << b << " row " << j;
    }

    struct Case {
        float b;
        uint32_t row;
        std::vector<int> want;
    };
    // Along a row the colours cycle in fours. Row 1 at B = 0 uses 6 to 9 but starts two cells in,
    // hence 8, 9, 6, 7 and then 8 again.
    for (const auto& c :
         {Case{0.0f, 0, {1, 2, 3, 4, 1, 2}}, Case{0.0f, 1, {8, 9, 6, 7, 8, 9}},
          // B = 0.75: s = −64, the row offset taken non-negative.
          Case{0.75f, 0, {9, 10, 11, 12, 9, 10}}, Case{0.75f, 1, {4, 5, 2, 3, 4, 5}}}) {
        copper::build_checker(img, 80, 45, c.b);
        for (size_t x = 0; x < c.want.size(); ++x)
            EXPECT_EQ(colour_index(img.at(uint32_t(x), c.row)), c.want[x])
                << "B " << c.b << " row " << c.row << " x " << x;
    }
}

TEST(Copper, SineAgainstTheLibrarysInDouble) {
    struct Case {
        float limit;
        double tolerance;
    };
    for (const auto& c :
         {Case{2.0f, 1.5e-7}, Case{1000.0f, 1.5e-7}, Case{1.0e4f, 1.5e-7}, Case{1.0e5f, 1.0e-6}}) {
        double worst = 0;
        for (int i = 0; i < 100000; ++i) {
            const float x = c.limit * (float(i) / 50000.0f - 1.0f);
            // The four lanes get different arguments, so mixed-up lanes show. The reference sine
            // takes the already rounded floats from v, which leaves only the error of sine itself
            // to be measured.
            const copper::F4 v{x, -x, 0.5f * x, x + 0.25f};
            const copper::F4 s = copper::sine(v);
            for (int k = 0; k < 4; ++k)
                worst = std::max(worst, std::fabs(double(s[k]) - std::sin(double(v[k]))));
        }
        EXPECT_LE(worst, c.tolerance) << "|x| up to " << c.limit;
    }
    // Non-finite lanes must become NaN without disturbing the finite lane beside them, which still
    // gives exactly 0.
    const copper::F4 odd = copper::sine(copper::F4{NAN, INFINITY, -INFINITY, 0.0f});
    for (int k = 0; k < 3; ++k)
        EXPECT_TRUE(std::isnan(odd[k])) << k;
    EXPECT_EQ(odd[3], 0.0f);
}

// Every cell of the plasma scenes against their formulas in double, at the cell count of a
// 3840 × 2160 window (the largest arguments): each channel within one q() step, and only a
// value within rounding of a step boundary may land on the other side.
TEST(Copper, VaguesAndFallbackCellsWithinOneStep) {
    // These follow from the inset and a cell size of 3: 3840 · 0.88 / 3 = 1126.4 and 2160 · 0.88 /
    // 3 = 633.6, both cut down.
    const uint32_t cols = 1126, rows = 633;
    const double pi = 3.14159265358979323846;
    auto q = [](double x) { return 17.0 * std::round(15.0 * std::clamp(x, 0.0, 1.0)); };
    Image img;
    struct Count {
        // `off` counts channels that differ at all; `far` counts those more than one step of 17
        // away, and also any pixel whose top byte is not 255.
        size_t off = 0, far = 0;
        void add(uint32_t px, const double (&want)[3]) {
            for (int k = 0; k < 3; ++k) {
                const double d = std::fabs(channel(px, k) - want[k]);
                off += d > 0;
                far += d > 17;
            }
            far += channel(px, 3) != 255;
        }
    };
    for (float a : {0.3f, 0.97f}) {
        const float b = 0.1f, e = 0.6f;
        // The formulas below use t, 0.5 · t and 1.5 · t. As a runs from 0 to 1 these make two, one
        // and three whole turns, so the picture does not jump when the phase wraps.
        const double t = 4 * pi * a;
        copper::build_vagues(img, cols, rows, a, b);
        Count vagues;
        const double th = 0.35 * std::sin(2 * pi * b);
        for (uint32_t y = 0; y < rows; ++y)
            for (uint32_t x = 0; x < cols; ++x) {
                const double xv = 0.055 * x, yv = 0.055 * y;
                const double u = xv * std::cos(th) - yv * std::sin(th),
                             v = xv * std::sin(th) + yv * std::cos(th);
                vagues.add(img.at(x, y), {q(0.5 * std::sin(t + u) + 0.5),
                                          q(0.5 * std::sin(v + 1.5 * t + 2.1) + 0.5),
                                          q(0.5 * std::sin(0.5 * (u + v) + 0.5 * t + 4.2) + 0.5)});
            }
        const double s = std::sin(2 * pi * b);
        // This builder takes the sine of the second phase, whereas build_vagues takes the phase b
        // itself; swapping the two conventions would tilt the pattern wrongly.
        copper::build_sines(img, cols, rows, a, e, float(s));
        Count fallback;
        const double th2 = 0.35 * s, amp = 1.4 * e + 1;
        for (uint32_t y = 0; y < rows; ++y)
            for (uint32_t x = 0; x < cols; ++x) {
                const double tx = double(x) / cols, ty = double(y) / rows;
                const double k =
                    amp * std::sin((tx * std::cos(th2) + ty * std::sin(th2)) * 12.566371 + t) +
                    14 * ty;
                fallback.add(img.at(x, y), {q(0.5 * std::sin(0.5 * t + k) + 0.5),
                                            q(0.5 * std::sin(k + 2.1 + t) + 0.5),
                                            q(0.5 * std::sin(0.5 * k + 4.2 + 1.5 * t) + 0.5)});
            }
        // Float arguments alone move about 30 of the 2.1 million channels.
        const size_t limit = size_t(cols) * rows * 3 / 10000;
        // The limit comes to 213 of 2,138,274 channels, which leaves room for differences in float
        // rounding, while an error of two steps is not allowed even once.
        EXPECT_EQ(vagues.far, 0u) << "a " << a;
        EXPECT_LE(vagues.off, limit) << "a " << a;
        EXPECT_EQ(fallback.far, 0u) << "a " << a;
        EXPECT_LE(fallback.off, limit) << "a " << a;
    }
    // A NaN energy gives black cells (and no undefined conversion on the way).
    copper::build_sines(img, 9, 5, 0.3f, NAN, 0.2f);
    for (uint32_t i = 0; i < 45; ++i)
        ASSERT_EQ(img.px[i], copper::rgba(0, 0, 0)) << i;
    // The buffer is reused: a smaller image keeps the capacity.
    const auto* data = img.px.data();
    // These 100 cells exceed the 45 just built but fit easily in the 712,758 allocated at first,
    // so the unchanged pointer shows that shrinking did not release the storage.
    copper::build_sines(img, 10, 10, 0.3f, 0.6f, 0.0f);
    EXPECT_EQ(img.px.data(), data);
}

TEST(Copper, RowThreadsGiveTheSameImage) {
    // Rows not a multiple of the slice, cells above the split threshold.
    const uint32_t cols = 403, rows = 203;
    // The 81,809 cells must reach the threshold; below it the pool would not be used and the test
    // would compare two unsplit builds.
    static_assert(uint64_t(cols) * rows >= copper::kPoolCells);
    // A pool with no threads of its own must still produce every row.
    util::RowPool three(3, "test-rows"), none(0, "test-rows");
    Image one, split;
    for (float a : {0.0f, 0.37f, 0.91f}) {
        for (util::RowPool* pool : {&three, &none}) {
            copper::build_vagues(one, cols, rows, a, 0.2f);
            copper::build_vagues(split, cols, rows, a, 0.2f, pool);
            EXPECT_TRUE(split.px == one.px) << "VAGUES a " << a;
            // Both scenes share the two buffers in turn, so a row the pool skipped would still
            // hold the other scene's pixels and break the exact comparison.
            copper::build_sines(one, cols, rows, a, 0.8f, -0.4f);
            copper::build_sines(split, cols, rows, a, 0.8f, -0.4f, pool);
            EXPECT_TRUE(split.px == one.px) << "fallback a " << a;
        }
    }
}

TEST(Copper, BeamSwingsWithTheLowestBand) {
    // Silence: amplitude 0.19 · H around the middle.
    EXPECT_EQ(copper::duveza_beam_y(0, 360, 0.0f, 0.25f), std::round(360 * (0.5 + 0.19)));
    // Full bass triples the swing from 0.19 to 0.57 of the height. Here the result is 10 − 25.2,
    // rounded to −15: the beam may leave the top and is not clamped.
    EXPECT_EQ(copper::duveza_beam_y(10, 360, 1.0f, 0.75f), std::round(10 + 360 * (0.5 - 0.57)));
}

// Folds the bytes in order, xor then multiply, so moved pixels count as well as changed ones.
// Unsigned overflow wraps by definition. The expected sums in the starfield test depend on these
// constants and on the byte layout.
uint64_t checksum(const Image& img) {
    uint64_t h = 1469598103934665603ull;
    for (size_t k = 0; k < img.byte_size(); ++k)
        h = (h ^ img.bytes()[k]) * 1099511628211ull;
    return h;
}

TEST(Copper, Starfield) {
    // The hash of the first star's six draws.
    EXPECT_EQ(copper::star_hash(0x27D4EB2Fu), 42021u);
    EXPECT_EQ(copper::star_hash(0x4FA9D65Eu), 18506u);
    EXPECT_EQ(copper::star_hash(0x777EC18Du), 16883u);
    EXPECT_EQ(copper::star_hash(0u - 0x60AC5344u), 32550u);
    EXPECT_EQ(copper::star_hash(0x16D26E49u), 3415u);
    EXPECT_EQ(copper::star_hash(0x3EA75978u), 33092u);

    // The count depends on the size, with a minimum of 80 and a maximum of 400.
    EXPECT_EQ(copper::star_count(563, 317), 198u);
    EXPECT_EQ(copper::star_count(10, 10), 80u);
    EXPECT_EQ(copper::star_count(4000, 3000), 400u);

    Image img;
    copper::build_starfield(img, 563, 317, 0.0f);
    const uint64_t at0 = checksum(img);
    size_t lit = 0;
    for (size_t k = 0; k < size_t(563) * 317; ++k)
        lit += img.px[k] != copper::rgba(0, 0, 0);
    // More lit cells than the 198 stars means that some stars cover more than one cell.
    EXPECT_GT(lit, 198u);
    EXPECT_EQ(at0, 0x0b7424050f4a2e2aull) << std::hex << at0;
    // Star 0: x = floor(42021/65535 · 563) = 360, y = floor(18506/65535 · 317) = 89; it is
    // white and does not twinkle (33092/65535 ≥ 0.5), so its brightness is f · 0.85.
    const float f = 0.3f + 0.7f * (32550.0f / 65535.0f);
    // The cast cuts rather than rounds: f is about 0.6477, the product about 140.4, and the
    // channel 140.
    const auto v = static_cast<uint8_t>(255.0f * f * 0.85f);
    EXPECT_EQ(img.at(360, 89), copper::rgba(v, v, v));

    // The twinkle changes only across 1.5-second epochs.
    copper::build_starfield(img, 563, 317, 1.4f);
    EXPECT_EQ(checksum(img), at0);
    copper::build_starfield(img, 563, 317, 1.6f);
    const uint64_t at16 = checksum(img);
    EXPECT_NE(at16, at0);
    EXPECT_EQ(at16, 0x931cdec5f221be74ull) << std::hex << at16;

    // Tiny images: every star square is clipped (a star may start one past the edge).
    for (uint32_t s : {1u, 2u, 3u, 7u})
        copper::build_starfield(img, s, s, 3.0f);
    copper::build_starfield(img, 0, 5, 0.0f);
    EXPECT_EQ(img.byte_size(), 0u);
}

TEST(Copper, CreditsScrollAndRows) {
    const float h = 316.8f;
    EXPECT_FLOAT_EQ(copper::credits_scroll(0.0f, h), 0.0f);
    EXPECT_FLOAT_EQ(copper::credits_scroll(2.0f, h), 115.0f);
    // The period is h + 5618: the row sits at the end, then starts again.
    const float period = (h + 5618.0f) / 57.5f;
    // Half a unit before the period ends, the plain offset would be h + 5617.5, but it is held at
    // h + 5616. One second into the next period it is back at 57.5.
    EXPECT_NEAR(copper::credits_scroll(period - 0.5f / 57.5f, h), h + 5616.0f, 1e-2);
    EXPECT_NEAR(copper::credits_scroll(period + 1.0f, h), 57.5f, 0.05f);

    EXPECT_FLOAT_EQ(copper::credit_row_y(0, 400, 0), 400.0f);
    EXPECT_FLOAT_EQ(copper::credit_row_y(11, 400, 0), 400.0f + 118 * 11);
    // Rows are 118 apart, with an extra gap of 70 from row 12 on. Row 46 starts at 46 · 118 + 70 =
    // 5498 and ends at 5616, the distance beyond h at which the scroll stops.
    EXPECT_FLOAT_EQ(copper::credit_row_y(12, 400, 0), 400.0f + 118 * 12 + 70);
    EXPECT_FLOAT_EQ(copper::credit_row_y(46, 0, 0), 5498.0f);

    const auto& rows = copper::credits();
    // Rows are checked by index, so inserting or moving a credit means updating these numbers, the
    // 11 below and the row positions above.
    EXPECT_EQ(rows[0].title, "Glass Origin");
    EXPECT_EQ(rows[10].title, "Quasar 2");
    EXPECT_EQ(rows[11].title, "Kavri");
    std::set<std::string> titles;
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_FALSE(rows[i].title.empty()) << i;
        EXPECT_FALSE(rows[i].sub1.empty()) << i;
        EXPECT_EQ(rows[i].sub2.empty(), i >= 11) << i;
        titles.insert(rows[i].title);
    }
    // The set drops duplicates, so equal sizes mean that no title occurs twice.
    EXPECT_EQ(titles.size(), rows.size());
    EXPECT_NE(rows[12].title.find("1.86"), std::string::npos) << rows[12].title;
    // The window library's row names its version number, not the build options after it.
    EXPECT_TRUE(std::regex_match(rows[13].title, std::regex(R"(GLFW \d+\.\d+\.\d+)")))
        << rows[13].title;
}

}  // namespace
