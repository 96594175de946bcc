/*
 * Keeps two running maxima per channel, one of the raw samples and one of the interpolated signal.
 * The constructor builds the filter branches and fixes how much history they need. add cuts
 * interleaved input into blocks and lays each channel behind its history, then run_channel filters
 * the block and carries its last samples over, so cutting a stream into several calls loses
 * nothing at the joins.
 */
#include "loudness/true_peak.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace loudness {

namespace {
constexpr int kTaps = 49;
constexpr size_t kBlock = 4096;
constexpr int kLanes = 4;  // SSE width, available on every x86-64
using Vec = float __attribute__((vector_size(kLanes * sizeof(float))));

// memcpy allows any alignment, which run_channel needs because its source pointer moves by single
// samples.
Vec load(const float* p) {
    Vec v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}
void store(float* p, Vec v) {
    __builtin_memcpy(p, &v, sizeof v);
}
Vec abs(Vec v) {
    return v < 0 ? -v : v;
}
Vec max(Vec a, Vec b) {
    return a > b ? a : b;
}  // a NaN never wins
}  // namespace

TruePeak::TruePeak(uint32_t channels, uint32_t rate)
    : channels_(channels), true_peak_(channels, 0.0f), sample_peak_(channels, 0.0f) {
    int factor = rate < 96000 ? 4 : rate < 192000 ? 2 : 1;
    if (factor > 1) {
        phases_.resize(static_cast<size_t>(factor));
        for (int j = 0; j < kTaps; ++j) {
            double m = j - (kTaps - 1) / 2.0;
            double c = 1.0;
            if (std::fabs(m) > 1e-6) {
                double x = m * std::numbers::pi / factor;
                c = std::sin(x) / x;
            }
            c *= 0.5 * (1 - std::cos(2 * std::numbers::pi * j / (kTaps - 1)));
            // Sinc zeros are dropped. At factor 4, branch 0 keeps only j = 24, a tap of 1.0 six
            // samples back, so it repeats the input delayed.
            if (std::fabs(c) > 1e-6) {
                phases_[static_cast<size_t>(j % factor)].push_back(
                    Tap{j / factor, static_cast<float>(c)});
                // The longest reach of a kept tap: 11 samples at factor 4, 23 at factor 2, 0
                // without a filter.
                history_ = std::max(history_, j / factor);
            }
        }
    }
    // Zeroed history makes the stream start as if after silence.
    in_.assign(channels, std::vector<float>(static_cast<size_t>(history_) + kBlock, 0.0f));
    acc_.resize(kBlock);
}

void TruePeak::add(const float* x, size_t frames) {
    for (size_t at = 0; at < frames; at += kBlock) {
        size_t n = std::min(kBlock, frames - at);
        for (uint32_t c = 0; c < channels_; ++c) {
            float* dst = in_[c].data() + history_;
            const float* src = x + at * channels_ + c;
            float sp = sample_peak_[c];
            for (size_t i = 0; i < n; ++i) {
                float v = src[i * channels_];
                dst[i] = v;
                float a = std::fabs(v);
                sp = a > sp ? a : sp;
            }
            sample_peak_[c] = sp;
            if (!phases_.empty()) run_channel(c, n);
        }
    }
}

void TruePeak::run_channel(uint32_t c, size_t n) {
    float* buf = in_[c].data();
    const float* cur = buf + history_;
    float* acc = acc_.data();
    // With n = 10, eight samples go through the vectors and two through the scalar loops.
    size_t whole = n - n % kLanes;
    Vec best = {};
    float tail_best = 0.0f;
    for (const auto& phase : phases_) {
        std::fill(acc, acc + n, 0.0f);
        for (const Tap& t : phase) {
            // Stays inside the buffer because no tap reaches back further than history_.
            const float* src = cur - t.back;
            Vec k = Vec{} + t.coeff;
            for (size_t i = 0; i < whole; i += kLanes) {
                store(acc + i, load(acc + i) + k * load(src + i));
            }
            for (size_t i = whole; i < n; ++i)
                acc[i] += t.coeff * src[i];
        }
        for (size_t i = 0; i < whole; i += kLanes)
            best = max(best, abs(load(acc + i)));
        for (size_t i = whole; i < n; ++i) {
            float a = std::fabs(acc[i]);
            tail_best = a > tail_best ? a : tail_best;
        }
    }
    float p = std::max(true_peak_[c], tail_best);
    for (int l = 0; l < kLanes; ++l)
        p = best[l] > p ? best[l] : p;
    true_peak_[c] = p;
    // Keep the last samples for the filter's memory.
    std::copy(cur + n - history_, cur + n, buf);
}

// The newest samples have not yet reached the filter's centre, so the sample peak covers them.
double TruePeak::peak(uint32_t channel) const {
    return std::max(true_peak_[channel], sample_peak_[channel]);
}

}  // namespace loudness
