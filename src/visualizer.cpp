/*
 * Reduces a mono signal to per-bucket extremes and reads them back, filters blocks of samples, and
 * converts a cutoff to and from a slider position. Samples gather in a pending bucket, which moves
 * into the ring once full; the readers combine the two without changing either. Bucket numbers are
 * absolute, dropped_ being the number of the oldest stored pair. The filter and slider functions
 * share no state with the history.
 */
#include "visualizer.h"

#include <algorithm>
#include <cmath>

namespace visualizer {

void Scope::push(float x) {
    ++total_;
    if (pending_ == 0) {
        pending_min_ = pending_max_ = x;
        pending_ = 1;
        return;
    }
    // fmin and fmax return the other operand when one is NaN, so a NaN that opened the bucket
    // gives way to the first real number.
    pending_min_ = std::fmin(pending_min_, x);
    pending_max_ = std::fmax(pending_max_, x);
    if (++pending_ < kBucket) return;
    pending_ = 0;
    if (ring_.empty()) ring_.resize(kMaxPairs);
    if (count_ < kMaxPairs) {
        ring_[(head_ + count_) % kMaxPairs] = {pending_min_, pending_max_};
        ++count_;
    } else {
        // The oldest slot takes the new pair. Raising dropped_ as head_ moves keeps dropped_ + i
        // the absolute number of pair i.
        ring_[head_] = {pending_min_, pending_max_};
        head_ = (head_ + 1) % kMaxPairs;
        ++dropped_;
    }
}

void Scope::columns_into(std::uint64_t k, std::vector<Column>& out,
                         std::uint64_t from_bucket) const {
    out.clear();
    if (k == 0) k = 1;
    auto add = [&](std::uint64_t bucket, float lo, float hi) {
        const std::uint64_t col = bucket / k;
        if (!out.empty() && out.back().index == col) {
            out.back().min = std::fmin(out.back().min, lo);
            out.back().max = std::fmax(out.back().max, hi);
        } else {
            out.push_back({col, lo, hi});
        }
    };
    // With dropped_ at 100, a from_bucket of 164 starts the walk at pair 64; one that is already
    // dropped starts it at pair 0.
    const std::uint64_t skip = from_bucket > dropped_ ? from_bucket - dropped_ : 0;
    std::size_t slot =
        (head_ + static_cast<std::size_t>(std::min<std::uint64_t>(skip, count_))) % kMaxPairs;
    for (std::size_t i = static_cast<std::size_t>(std::min<std::uint64_t>(skip, count_));
         i < count_; ++i) {
        const Pair& p = ring_[slot];
        if (++slot == kMaxPairs) slot = 0;
        add(dropped_ + i, p.min, p.max);
    }
    if (pending_ > 0 && dropped_ + count_ >= from_bucket)
        add(dropped_ + count_, pending_min_, pending_max_);
}

std::vector<Column> Scope::columns(std::uint64_t k) const {
    std::vector<Column> out;
    columns_into(k, out);
    return out;
}

std::vector<Point> Scope::points(float span) const {
    std::vector<Point> out;
    // With total_ at 200 and nothing dropped, pairs 0, 1 and 2 get ages 136, 72 and 8.
    for (std::size_t i = 0; i < count_; ++i) {
        // The pair's last sample, counted back from the newest sample when nothing is pending.
        const std::uint64_t age = total_ - kBucket - (dropped_ + i) * kBucket;
        if (static_cast<float>(age) <= span)
            out.push_back({static_cast<float>(age), pair(i).min, pair(i).max});
    }
    if (pending_ > 0) out.push_back({0.0f, pending_min_, pending_max_});
    return out;
}

void Lowpass::set_cutoff(float cutoff_hz, float rate_hz) {
    float ratio = cutoff_hz / rate_hz;
    // 0 / 0 is NaN: treated like the infinite ratio of any other cutoff at a rate of 0.
    if (std::isnan(ratio)) ratio = 0.4999f;
    ratio = std::clamp(ratio, 0.0001f, 0.4999f);
    // A ratio of 0.25 gives c near 0, alpha 0.5 and a0 1.5, so b0, b1, b2 are about 1/3, 2/3, 1/3,
    // a1 about 0 and a2 1/3.
    const float w0 = 6.2831855f * ratio;
    const float c = std::cos(w0), s = std::sin(w0);
    const float alpha = s * 0.5f;
    const float a0 = 1.0f + alpha;
    b0 = 0.5f * (1.0f - c) / a0;
    b1 = (1.0f - c) / a0;
    b2 = 0.5f * (1.0f - c) / a0;
    a1 = -2.0f * c / a0;
    a2 = (1.0f - alpha) / a0;
}

void lowpass_into(std::span<const float> samples, float cutoff_hz, float rate_hz,
                  std::vector<float>& out) {
    // The resize zero-fills, so `samples` must not view `out`.
    out.clear();
    out.resize(samples.size());
    if (samples.empty()) return;
    Lowpass f;
    f.set_cutoff(cutoff_hz, rate_hz);
    // The gain at 0 Hz is 1, so this history is the settled state for a constant input at that
    // level.
    f.x1 = f.x2 = f.y1 = f.y2 = samples[0];
    for (std::size_t i = 0; i < samples.size(); ++i)
        out[i] = f.process(samples[i]);
}

std::vector<float> lowpass(std::span<const float> samples, float cutoff_hz, float rate_hz) {
    std::vector<float> out;
    lowpass_into(samples, cutoff_hz, rate_hz, out);
    return out;
}

namespace {
// The natural logarithm of 16,000 / 20, the slider's whole range.
constexpr float kLn800 = 6.684612f;
}

float cutoff_to_pos(float cutoff_hz) {
    // fmin/fmax: a NaN cutoff takes the upper end instead of spreading.
    const float c = std::fmax(std::fmin(cutoff_hz, 16000.0f), 20.0f);
    return std::clamp(std::log(c / 20.0f) / kLn800, 0.0f, 1.0f);
}

float pos_to_cutoff(float pos) {
    // A NaN position becomes 1, hence 16,000 Hz; 0.5 gives about 566 Hz.
    const float p = std::fmax(std::fmin(pos, 1.0f), 0.0f);
    return 20.0f * std::pow(800.0f, p);
}

}  // namespace visualizer
