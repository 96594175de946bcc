// Spectrum bands: the newest 1,024 samples of what plays, Hann-windowed and transformed once
// per frame, become log-spaced band values with a decaying copy and a peak hold.
#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "backend.h"
#include "ui/app.h"
#include "util/sat.h"

namespace ui {

namespace {

// The literals 1024.0f in the window and 512.0 in the level further down are tied to this size and
// must change with it.
constexpr size_t kFftSize = 1024;
constexpr size_t kHalf = kFftSize / 2;

}  // namespace

// The plan and its aligned buffers; FFTW's planner is not thread-safe, so this is made on the
// UI thread only.
struct SpectrumFft {
    float* in = nullptr;
    fftwf_complex* out = nullptr;
    fftwf_plan plan = nullptr;
    // Bin range of each band for the band count and sample rate it was computed for.
    size_t bands = 0;
    uint32_t rate = 0;
    // Half-open ranges [lo, hi) with hi at most kHalf, so reading out[b] stays within its 513
    // entries.
    std::vector<std::pair<uint64_t, uint64_t>> ranges;

    SpectrumFft() {
        in = fftwf_alloc_real(kFftSize);
        // A real transform of 1024 samples yields 513 bins, from 0 Hz to half the sample rate.
        out = fftwf_alloc_complex(kHalf + 1);
        // The plan is bound to these two buffers: they must be filled and read in place and
        // outlive it. FFTW_ESTIMATE picks a plan without timing trials, so creation is quick.
        plan = fftwf_plan_dft_r2c_1d(static_cast<int>(kFftSize), in, out, FFTW_ESTIMATE);
    }
    ~SpectrumFft() {
        if (plan) fftwf_destroy_plan(plan);
        fftwf_free(out);
        fftwf_free(in);
    }
    // A copy would free the same plan and buffers twice.
    SpectrumFft(const SpectrumFft&) = delete;
    SpectrumFft& operator=(const SpectrumFft&) = delete;

    void band_ranges(size_t n, uint32_t sample_rate) {
        if (n == bands && sample_rate == rate && ranges.size() == n) return;
        bands = n;
        rate = sample_rate;
        ranges.resize(n);
        const double ratio = 16000.0 / 30.0;
        const double bin_hz = static_cast<double>(sample_rate) / static_cast<double>(kFftSize);
        for (size_t i = 0; i < n; ++i) {
            // Band edges grow by a constant factor from 30 to 16000 Hz. At 48000 Hz a bin is
            // 46.875 Hz wide, so with 10 bands the first spans 30 to about 56 Hz, bins [0, 2), and
            // the last one ends before bin 342.
            double lo_hz = 30.0 * std::pow(ratio, static_cast<double>(i) / static_cast<double>(n));
            double hi_hz =
                30.0 * std::pow(ratio, static_cast<double>(i + 1) / static_cast<double>(n));
            uint64_t lo = util::sat_cast<uint64_t>(std::floor(lo_hz / bin_hz));
            uint64_t hi = util::sat_cast<uint64_t>(std::ceil(hi_hz / bin_hz));
            // Gives narrow bands at least one bin. The test keeps lo + 1 from wrapping to 0 when
            // lo is saturated, as with a sample rate of 0, where the division gives infinity.
            if (lo != std::numeric_limits<uint64_t>::max()) hi = std::max(hi, lo + 1);
            // At low sample rates the upper bands lie beyond the last bin. This leaves them with
            // lo >= hi, and update_spectrum skips them.
            hi = std::min<uint64_t>(hi, kHalf);
            ranges[i] = {lo, hi};
        }
    }
};

// Defined here because SpectrumFft is complete only in this file, and delete needs the full type
// to run its destructor.
void SpectrumFftDeleter::operator()(SpectrumFft* f) const noexcept {
    delete f;
}

void App::plan_spectrum() {
    if (!main_view.fft_plan) main_view.fft_plan.reset(new SpectrumFft);
    main_view.fft_input.assign(kFftSize, 0.0f);
}

void App::next_band_count() {
    main_view.spectrum_count_index =
        (main_view.spectrum_count_index + 1) % SPECTRUM_BAND_COUNTS.size();
    const size_t n = SPECTRUM_BAND_COUNTS[main_view.spectrum_count_index];
    // Bands that remain keep their values and added ones start at 0, so the display does not
    // restart.
    main_view.spectrum_bands.resize(n, 0.0f);
    main_view.spectrum_peaks.resize(n, 0.0f);
}

void App::update_spectrum() {
    const size_t n = SPECTRUM_BAND_COUNTS[std::min(main_view.spectrum_count_index, size_t{4})];
    main_view.spectrum_bands.resize(n, 0.0f);
    main_view.spectrum_peaks.resize(n, 0.0f);
    // Starts at 0, so without a playing track the bars and peaks fade out instead of freezing.
    main_view.spectrum_new.assign(n, 0.0f);
    if (player && player->has_track() && !player->is_stopped()) {
        if (!main_view.fft_plan) plan_spectrum();
        SpectrumFft& f = *main_view.fft_plan;
        player->window_into(kFftSize, main_view.fft_input);
        // Pads with zeros if window_into left fewer samples, so the loop below can read all 1024.
        main_view.fft_input.resize(kFftSize, 0.0f);
        for (size_t k = 0; k < kFftSize; ++k) {
            // The Hann window is 0 at k = 0 and 1 at k = 512. std::max removes a tiny negative
            // that rounding could leave.
            float w = 0.5f * (1.0f - std::cos((static_cast<float>(k) * 6.2831855f) / 1024.0f));
            f.in[k] = main_view.fft_input[k] * std::max(0.0f, w);
        }
        fftwf_execute(f.plan);
        f.band_ranges(n, player->rate());
        for (size_t i = 0; i < n; ++i) {
            auto [lo, hi] = f.ranges[i];
            if (lo >= hi) continue;
            float v = 0.0f;
            for (uint64_t b = lo; b < hi; ++b) {
                float re = f.out[b][0], im = f.out[b][1];
                float m = std::sqrt(re * re + im * im);
                if (m > v) v = m;  // a NaN magnitude never compares greater
            }
            // Maps -80..0 dB to 0..1. A magnitude of 51.2 is a tenth of 512, so -20 dB, and gives
            // 0.75. The floor of 0.0001 is -80 dB and avoids the logarithm of 0.
            double db = 20.0 * std::log10(std::max(static_cast<double>(v) / 512.0, 0.0001));
            main_view.spectrum_new[i] =
                static_cast<float>(std::clamp((db + 80.0) / 80.0, 0.0, 1.0));
        }
    }
    for (size_t j = 0; j < n; ++j) {
        const float fresh = main_view.spectrum_new[j];
        // Rises at once and falls by 15 % a frame: 1.0, 0.85, 0.7225. The peak below loses only 3
        // % a frame, so it lingers above the bar.
        main_view.spectrum_bands[j] = std::fmax(fresh, 0.85f * main_view.spectrum_bands[j]);
        main_view.spectrum_peaks[j] =
            main_view.spectrum_peaks[j] < fresh ? fresh : 0.97f * main_view.spectrum_peaks[j];
    }
}

}  // namespace ui
