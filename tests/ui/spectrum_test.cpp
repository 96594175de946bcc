// Spectrum bands from a known signal: which band a tone lands in, its level, and the decay.
#include <gtest/gtest.h>

#include <cmath>

#include "ui/rig.h"

namespace {

// An engine whose tap holds a full-scale sine exactly at the centre of an FFT bin.
class ToneBackend : public test::FakeBackend {
  public:
    double bin = 64;
    bool dc = false;  // a constant 1.0 instead
    std::uint32_t sample_rate = 48000;
    void window_into(std::size_t n, std::vector<float>& out) override {
        out.resize(n);
        for (std::size_t k = 0; k < n; ++k)
            out[k] =
                dc ? 1.0f : static_cast<float>(std::sin(2.0 * M_PI * bin * double(k) / 1024.0));
    }
    std::uint32_t rate() override { return sample_rate; }
};

struct ToneRig : test::Rig {
    ToneBackend* tone;
    ToneRig() : Rig(1) {
        auto e = std::make_unique<ToneBackend>();
        tone = e.get();
        eng = e.get();
        app.player = std::move(e);
        play(0);
    }
};

size_t loudest(const std::vector<float>& v) {
    return static_cast<size_t>(std::max_element(v.begin(), v.end()) - v.begin());
}

}  // namespace

TEST(Spectrum, ToneLandsInItsBandAtTheExpectedLevel) {
    // 40 bands at 48 kHz: band 39 reads bins 291 to 341, band 38 ends below 294.
    ToneRig r;
    r.tone->bin = 320;
    r.app.update_spectrum();
    const auto& b = r.app.main_view.spectrum_bands;
    ASSERT_EQ(b.size(), 40u);
    EXPECT_EQ(loudest(b), 39u);
    // A full-scale sine at a bin centre: magnitude 256 after the Hann window, −6.02 dB.
    EXPECT_NEAR(b[39], (20 * std::log10(0.5) + 80) / 80, 0.002);
    EXPECT_LT(b[37], 0.1f);
    EXPECT_FLOAT_EQ(r.app.main_view.spectrum_peaks[39], b[39]);

    // The same tone at 44.1 kHz: band 39 reads bins 317 to 371.
    ToneRig r44;
    r44.tone->sample_rate = 44100;
    r44.tone->bin = 316;
    r44.app.update_spectrum();
    EXPECT_EQ(loudest(r44.app.main_view.spectrum_bands), 38u);
    ToneRig r44b;
    r44b.tone->sample_rate = 44100;
    r44b.tone->bin = 330;
    r44b.app.update_spectrum();
    EXPECT_EQ(loudest(r44b.app.main_view.spectrum_bands), 39u);
}

TEST(Spectrum, StoppedDecaysBandsAndPeaksPerFrame) {
    ToneRig r;
    r.tone->bin = 320;
    r.app.update_spectrum();
    const float band = r.app.main_view.spectrum_bands[39],
                peak = r.app.main_view.spectrum_peaks[39];
    r.app.player->stop();
    r.app.update_spectrum();
    EXPECT_FLOAT_EQ(r.app.main_view.spectrum_bands[39], 0.85f * band);
    EXPECT_FLOAT_EQ(r.app.main_view.spectrum_peaks[39], 0.97f * peak);
    // Paused: analysed like playing, so the values hold.
    ToneRig p;
    p.tone->bin = 320;
    p.app.update_spectrum();
    p.app.player->pause();
    p.app.update_spectrum();
    EXPECT_FLOAT_EQ(p.app.main_view.spectrum_bands[39], band);
}

TEST(Spectrum, ManyBandsEachReadAtLeastOneBinAndRateZeroIsSilent) {
    ToneRig r;
    r.tone->dc = true;  // all energy in the DC bin
    for (int k = 0; k < 4; ++k)
        r.app.next_band_count();
    ASSERT_EQ(r.app.main_view.spectrum_bands.size(), 512u);
    r.app.update_spectrum();
    // The lowest bands are narrower than a bin and all read bin 0 or 1.
    EXPECT_FLOAT_EQ(r.app.main_view.spectrum_bands[0], 1.0f);  // DC of the Hann window: 512
    EXPECT_FLOAT_EQ(r.app.main_view.spectrum_bands[0], r.app.main_view.spectrum_bands[1]);

    ToneRig z;
    z.tone->sample_rate = 0;
    z.tone->bin = 64;
    z.app.update_spectrum();
    for (float v : z.app.main_view.spectrum_bands)
        EXPECT_EQ(v, 0.0f);
}
