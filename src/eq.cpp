/*
 * Computes the coefficients of six equaliser bands and runs audio through them in series, each
 * band's output feeding the next. Setters on the shared control store a value and then bump
 * counters; a chain stage compares those counters after reading its inner source, recomputes the
 * bands that were set, and then filters the block in place. Filter memory is held per channel and
 * band, and is cleared when a band is set, when the on/off setting flips and after a successful
 * seek.
 */
#include "eq.h"

#include <algorithm>
#include <cmath>

namespace eq {

float clamp_gain(float db) {
    // Tested first because std::clamp would hand a NaN back: both of its comparisons are false.
    if (std::isnan(db)) return 0.0f;
    return std::clamp(db, -kMaxGainDb, kMaxGainDb);
}

// A rate of 0 is stored as 1, since compute() divides by it; it divides by q too, so q must not be
// 0.
Biquad::Biquad(Kind kind, float freq, float q, float gain_db, std::uint32_t rate)
    : kind_(kind), freq_(freq), q_(q), gain_(clamp_gain(gain_db)), rate_(rate == 0 ? 1 : rate) {
    compute();
}

float Biquad::effective_freq() const {
    // Keeps w0 below pi, where the sine is positive. At 22,050 Hz the limit is 10,804.5 Hz, so the
    // 16,000 Hz shelf is moved down to it.
    const float limit = 0.5f * static_cast<float>(rate_) * 0.98f;
    return std::fmin(freq_, limit);  // fmin: a NaN frequency yields the limit
}

void Biquad::compute() {
    // Divided by 40, not 20, because the gain a band reaches is a squared: +12 dB gives a = 1.995
    // and a peak of 3.98. At 0 dB a is 1, numerator and denominator match, and the band passes
    // sound unchanged apart from rounding.
    const float a = std::pow(10.0f, gain_ / 40.0f);
    const float f = effective_freq();
    const float w0 = f * 6.2831855f / static_cast<float>(rate_);
    const float cs = std::cos(w0);
    const float sn = std::sin(w0);
    const float alpha = sn / (2.0f * q_);
    const float sa = std::sqrt(a);
    float b0, b1, b2, a0, a1, a2;
    switch (kind_) {
        case Kind::LowShelf:
            b0 = a * ((a + 1) - (a - 1) * cs + 2 * sa * alpha);
            b1 = 2 * a * ((a - 1) - (a + 1) * cs);
            b2 = a * ((a + 1) - (a - 1) * cs - 2 * sa * alpha);
            a0 = (a + 1) + (a - 1) * cs + 2 * sa * alpha;
            a1 = -2 * ((a - 1) + (a + 1) * cs);
            a2 = (a + 1) + (a - 1) * cs - 2 * sa * alpha;
            break;
        case Kind::Peaking:
            b0 = 1 + alpha * a;
            b1 = -2 * cs;
            b2 = 1 - alpha * a;
            a0 = 1 + alpha / a;
            a1 = -2 * cs;
            a2 = 1 - alpha / a;
            break;
        case Kind::HighShelf:
        // Shares the last case so that the six locals are assigned whatever value kind_ holds.
        default:
            b0 = a * ((a + 1) + (a - 1) * cs + 2 * sa * alpha);
            b1 = -2 * a * ((a - 1) + (a + 1) * cs);
            b2 = a * ((a + 1) + (a - 1) * cs - 2 * sa * alpha);
            a0 = (a + 1) - (a - 1) * cs + 2 * sa * alpha;
            a1 = 2 * ((a - 1) - (a + 1) * cs);
            a2 = (a + 1) - (a - 1) * cs - 2 * sa * alpha;
            break;
    }
    b0_ = b0 / a0;
    b1_ = b1 / a0;
    b2_ = b2 / a0;
    a1_ = a1 / a0;
    a2_ = a2 / a0;
}

Eq::Eq(std::span<const float> gains, std::uint16_t channels, std::uint32_t rate)
    : channels_(std::max<std::uint16_t>(channels, 1)) {
    bands_.reserve(kBands);
    for (std::size_t i = 0; i < kBands; ++i) {
        const BandSpec& b = kBandTable[i];
        bands_.emplace_back(b.kind, b.freq, b.q, i < gains.size() ? gains[i] : 0.0f, rate);
    }
    // One run of six states per channel: in stereo, left has 0 to 5 and right 6 to 11, as
    // process_stereo() expects.
    state_.resize(std::size_t{channels_} * kBands);
}

void Eq::set_gain_db(std::size_t band, float db) {
    if (band >= bands_.size()) return;
    bands_[band].set_gain(db);
    // Past outputs made with the old coefficients would otherwise be fed back through the new
    // ones.
    clear_band(band);
}

void Eq::set_all(std::span<const float> gains) {
    const std::size_t n = std::min(gains.size(), bands_.size());
    for (std::size_t i = 0; i < n; ++i)
        set_gain_db(i, gains[i]);
}

void Eq::set_enabled(bool on) {
    // EqSource::sync() calls this after any change, so without the early return setting one band
    // would wipe the filter memory of all six.
    if (on == enabled_) return;
    enabled_ = on;
    clear_state();
}

std::array<float, kBands> Eq::gains() const {
    std::array<float, kBands> g{};
    for (std::size_t i = 0; i < bands_.size(); ++i)
        g[i] = bands_[i].gain();
    return g;
}

void Eq::clear_state() {
    std::fill(state_.begin(), state_.end(), BiquadState{});
}

void Eq::clear_band(std::size_t band) {
    for (std::size_t c = 0; c < channels_; ++c)
        state_[c * kBands + band] = BiquadState{};
}

float Eq::process(std::size_t ch, float x) {
    if (!enabled_ || bands_.empty()) return x;
    const std::size_t c = std::min<std::size_t>(ch, channels_ - 1);
    BiquadState* st = &state_[c * kBands];
    for (std::size_t b = 0; b < kBands; ++b)
        x = bands_[b].run(st[b], x);
    return x;
}

namespace {

// Two channels filtered side by side in the lanes of one vector register (the other two lanes
// stay 0). The arithmetic is Biquad::run's, term for term, so results are the same bits.
using V4 = float __attribute__((vector_size(16)));

struct LaneBand {
    V4 b0, b1, b2, a1, a2;
    V4 x1, x2, y1, y2;
};

}  // namespace

// Needs exactly two channels, as it reads the second run of states. The history lives in local
// registers during the loop and is written back at the end, so the next block continues from it.
void Eq::process_stereo(std::span<float> samples) {
    std::array<LaneBand, kBands> lb;
    for (std::size_t b = 0; b < kBands; ++b) {
        const auto c = bands_[b].coeffs();
        const BiquadState& l = state_[b];
        const BiquadState& r = state_[kBands + b];
        LaneBand& s = lb[b];
        s.b0 = V4{} + c[0];  // the same coefficient in every lane
        s.b1 = V4{} + c[1];
        s.b2 = V4{} + c[2];
        s.a1 = V4{} + c[3];
        s.a2 = V4{} + c[4];
        s.x1 = V4{l.x1, r.x1, 0, 0};
        s.x2 = V4{l.x2, r.x2, 0, 0};
        s.y1 = V4{l.y1, r.y1, 0, 0};
        s.y2 = V4{l.y2, r.y2, 0, 0};
    }
    float* p = samples.data();
    const std::size_t frames = samples.size() / 2;
    for (std::size_t f = 0; f < frames; ++f, p += 2) {
        V4 x{p[0], p[1], 0, 0};
        for (LaneBand& s : lb) {
            const V4 past = s.b1 * s.x1 + s.b2 * s.x2 - s.a2 * s.y2 - s.a1 * s.y1;
            const V4 y = s.b0 * x + past;
            // The older value moves first; storing x before x1 is copied would lose one step of
            // history.
            s.x2 = s.x1;
            s.x1 = x;
            s.y2 = s.y1;
            s.y1 = y;
            x = y;
        }
        p[0] = x[0];
        p[1] = x[1];
    }
    for (std::size_t b = 0; b < kBands; ++b) {
        const LaneBand& s = lb[b];
        state_[b] = {s.x1[0], s.x2[0], s.y1[0], s.y2[0]};
        state_[kBands + b] = {s.x1[1], s.x2[1], s.y1[1], s.y2[1]};
    }
}

void Eq::process_block(std::span<float> samples) {
    if (!enabled_ || bands_.empty()) return;
    const std::size_t ch = channels_;
    std::size_t done = 0;
    if (ch == 2) {
        // Rounds down to whole frames: of 1025 samples, 1024 go through the vector path and the
        // last is filtered below as channel 0.
        done = samples.size() & ~std::size_t{1};
        process_stereo(samples.first(done));
    }
    // Other layouts, and a trailing part of a frame, one sample at a time.
    const Biquad* bands = bands_.data();
    // Counting restarts at channel 0, so each block must begin on a frame boundary.
    for (std::size_t i = done, c = 0; i < samples.size(); ++i) {
        BiquadState* st = &state_[c * kBands];
        float x = samples[i];
        for (std::size_t b = 0; b < kBands; ++b)
            x = bands[b].run(st[b], x);
        samples[i] = x;
        if (++c == ch) c = 0;
    }
}

EqControl::EqControl(std::span<const float> gains, bool enabled) : enabled_(enabled) {
    for (std::size_t i = 0; i < kBands; ++i) {
        gains_[i].store(i < gains.size() ? clamp_gain(gains[i]) : 0.0f);
        band_gen_[i].store(0);
    }
}

void EqControl::set_gain_db(std::size_t band, float db) {
    if (band >= kBands) return;
    // The gain before its generation: a reader that sees the generation sees the gain.
    gains_[band].store(clamp_gain(db), std::memory_order_relaxed);
    band_gen_[band].fetch_add(1, std::memory_order_release);
    // Bumped last: a stage that sees this version also sees the band generation raised before it.
    version_.fetch_add(1, std::memory_order_release);
}

void EqControl::set_all(std::span<const float> gains) {
    const std::size_t n = std::min(gains.size(), kBands);
    for (std::size_t i = 0; i < n; ++i) {
        gains_[i].store(clamp_gain(gains[i]), std::memory_order_relaxed);
        band_gen_[i].fetch_add(1, std::memory_order_release);
    }
    version_.fetch_add(1, std::memory_order_release);
}

void EqControl::set_enabled(bool on) {
    if (enabled_.exchange(on, std::memory_order_relaxed) == on) return;
    // This release publishes the relaxed store above to a stage that acquires the new version.
    version_.fetch_add(1, std::memory_order_release);
}

std::array<float, kBands> EqControl::gains() const {
    std::array<float, kBands> g{};
    for (std::size_t i = 0; i < kBands; ++i)
        g[i] = gains_[i].load(std::memory_order_relaxed);
    return g;
}

// The members, not the moved-from parameters, feed eq_; this relies on inner_ and control_ being
// declared before it. Neither may be null.
EqSource::EqSource(audio::SourcePtr inner, std::shared_ptr<const EqControl> control,
                   std::uint16_t channels)
    : inner_(std::move(inner)),
      control_(std::move(control)),
      eq_(control_->gains(), channels != 0 ? channels : inner_->channels(), inner_->sample_rate()) {
    eq_.set_enabled(control_->enabled());
    seen_version_ = control_->version();
    for (std::size_t i = 0; i < kBands; ++i)
        seen_gen_[i] = control_->band_generation(i);
}

// Picks up the UI's changes once per block. Recomputing coefficients allocates nothing.
void EqSource::sync() noexcept {
    const std::uint64_t v = control_->version();
    if (v == seen_version_) return;
    // Noted before the bands are read, so a change landing during the loop leaves a newer version
    // for the next block to find.
    seen_version_ = v;
    for (std::size_t i = 0; i < kBands; ++i) {
        // The generation before the gain (see EqControl::set_gain_db): the gain read is the
        // one of that generation or a newer one, never an older one.
        const std::uint32_t gen = control_->band_generation(i);
        if (gen != seen_gen_[i]) {
            seen_gen_[i] = gen;
            eq_.set_gain_db(i, control_->gain_db(i));
        }
    }
    eq_.set_enabled(control_->enabled());
}

std::size_t EqSource::read(std::span<float> out, audio::ReadStatus& status) noexcept {
    const std::size_t n = inner_->read(out, status);
    // Called after the inner read, so a change made while that read ran already applies to this
    // block.
    sync();
    eq_.process_block(out.first(n));
    return n;
}

bool EqSource::seek(std::chrono::nanoseconds target) {
    const bool ok = inner_->seek(target);
    // Sound from the old position must not ring into the new one; after a failed seek the memory
    // is kept.
    if (ok) eq_.clear_state();
    return ok;
}

}  // namespace eq
