// The normalisation gain rules as tables.

#include <gtest/gtest.h>

#include <cmath>

#include "loudness.h"

using loudness::Loudness;
using loudness::NormMode;

// The gain in dB is the target minus the measured loudness, held down so that the amplified peak
// stays at or below −1 dBTP, then turned into a linear factor. From −10 to −16 LUFS that is −6 dB,
// and 10^(−6/20) = 0.50119.
TEST(Gain, TrackRule) {
    struct Case {
        // The peak is a linear amplitude, not dB, so 1.2 lies above full scale.
        double lufs, peak, target;
        float want;
    };
    const Case cases[] = {
        {-10, 0.5, -16, 0.50119f},   // −6 dB
        {-30, 0.9, -16, 0.99028f},   // +14 wanted, capped at −0.08485 dB
        {-23, 1.2, -16, 0.74271f},   // +7 wanted, capped at −2.5836 dB
        {-20, 0.0, -16, 1.58489f},   // no peak: no cap
        {-16, 0.891251, -16, 1.0f},  // peak exactly at −1 dBTP
    };
    for (const auto& c : cases) {
        // The wanted values are rounded to five decimals, so the tolerance has to be wider than
        // that rounding.
        EXPECT_NEAR(loudness::track_gain({c.lufs, c.peak}, c.target), c.want, 2e-5)
            << c.lufs << " " << c.peak;
    }
}

TEST(Gain, AlbumRule) {
    struct Case {
        std::vector<double> lufs, peaks;
        std::optional<double> loud;
        std::optional<double> gain;
    };
    const Case cases[] = {
        {{-10, -10, -10}, {0.5, 0.4, 0.3}, -10.0, 0.50119},
        {{-10, -20}, {0.3, 0.2}, -12.596, 0.67580},
        {{-10}, {NAN}, -10.0, 0.50119},  // a NaN peak is skipped
        {{-30}, {NAN, 0.9}, -30.0, 0.99028},
        {{}, {}, std::nullopt, std::nullopt},
        {{-INFINITY}, {0.1}, std::nullopt, std::nullopt},  // no energy
    };
    for (const auto& c : cases) {
        auto l = loudness::album_loudness(c.lufs);
        auto g = loudness::album_gain(c.lufs, c.peaks, -16);
        // Both presence checks must stop the test on a mismatch, because the expected values are
        // dereferenced below.
        ASSERT_EQ(l.has_value(), c.loud.has_value());
        ASSERT_EQ(g.has_value(), c.gain.has_value());
        if (l) {
            EXPECT_NEAR(*l, *c.loud, 1e-3);
        }
        if (g) {
            EXPECT_NEAR(*g, *c.gain, 1e-5);
        }
    }
}

TEST(Gain, EntryGain) {
    // The peak of 0.5 would allow a gain of about 1.78, so the cap plays no part in these rows.
    const Loudness loud{-10, 0.5};  // track gain 0.50119
    using Stored = std::vector<std::optional<Loudness>>;
    struct Case {
        const char* what;
        NormMode mode;
        // Tag gains are in dB and are used as they stand, without the target: 2 dB gives 1.25893.
        std::optional<float> rg_track, rg_album;
        bool has_album;
        // An empty list means no entry at all, while an empty element is an entry not yet
        // measured. One such element is enough to deny an album gain.
        Stored stored;
        std::optional<float> want;
    };
    const Case cases[] = {
        {"track tag", NormMode::Track, -6.0f, 2.0f, true, {}, 0.50119f},
        {"album tag", NormMode::Album, -6.0f, 2.0f, true, {}, 1.25893f},
        {"track: album tag ignored", NormMode::Track, {}, 2.0f, false, {loud}, 0.50119f},
        {"track: nothing stored", NormMode::Track, {}, {}, false, {std::nullopt}, {}},
        {"track: no entry", NormMode::Track, {}, {}, false, {}, {}},
        {"album: track tag ignored", NormMode::Album, -6.0f, {}, true, {loud, loud}, 0.50119f},
        {"album: energy mean",
         NormMode::Album,
         {},
         {},
         true,
         {Loudness{-10, 0.3}, Loudness{-20, 0.2}},
         0.67580f},
        {"album: one unmeasured", NormMode::Album, {}, {}, true, {loud, std::nullopt}, {}},
        {"album: no album text", NormMode::Album, {}, {}, false, {loud}, {}},
    };
    for (const auto& c : cases) {
        auto g = loudness::entry_gain(c.mode, c.rg_track, c.rg_album, c.has_album, c.stored, -16);
        ASSERT_EQ(g.has_value(), c.want.has_value()) << c.what;
        if (g) {
            EXPECT_NEAR(*g, *c.want, 2e-5) << c.what;
        }
    }
    EXPECT_FLOAT_EQ(loudness::db_to_gain(0), 1.0f);
}
