#pragma once
// Signal routines of the visualizer window: a bounded min/max history of a mono signal, a
// second-order low-pass filter, and the logarithmic cutoff slider mapping. Plain computation on
// the caller's thread; no toolkit, no I/O.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace visualizer {

// One column of Scope::columns: an absolute column index and the extremes of its samples.
struct Column {
    std::uint64_t index = 0;
    float min = 0, max = 0;
};

// One entry of Scope::points: the age in samples of a bucket's last sample, and its extremes.
struct Point {
    float age = 0;
    float min = 0, max = 0;
};

// A mono signal reduced to one (min, max) pair per 64 samples, keeping the newest 32,768 pairs
// (2,097,152 samples, about 43.7 s at 48 kHz). Positions are absolute: sample number n (from
// the first sample ever pushed) lies in bucket n / 64, whatever was dropped since. NaN samples
// count only when a bucket holds nothing else. The pairs live in a ring allocated once, at
// the first push, so pushing never allocates after that.
class Scope {
  public:
    static constexpr std::uint64_t kBucket = 64;
    static constexpr std::size_t kMaxPairs = 32768;

    void push(float x);
    void push(std::span<const float> xs) {
        for (float x : xs)
            push(x);
    }

    // The stored pairs and the pending bucket grouped by absolute bucket index / k (0 counts
    // as 1), in increasing column order. columns_into fills `out` (cleared first) and allocates
    // only when it outgrows its capacity; buckets below from_bucket (a multiple of k, so that no
    // column is cut) are left out.
    void columns_into(std::uint64_t buckets_per_column, std::vector<Column>& out,
                      std::uint64_t from_bucket = 0) const;
    std::vector<Column> columns(std::uint64_t buckets_per_column) const;
    // Every stored pair whose age is at most `span` samples, oldest first, then the pending
    // bucket at age 0 when it holds samples.
    std::vector<Point> points(float span) const;

    std::uint64_t dropped() const { return dropped_; }
    std::uint64_t pending() const { return pending_; }
    std::uint64_t total() const { return total_; }
    std::size_t pairs() const { return count_; }
    // Bytes held by the ring.
    std::size_t memory() const { return ring_.capacity() * sizeof(Pair); }

  private:
    struct Pair {
        float min, max;
    };
    const Pair& pair(std::size_t i) const { return ring_[(head_ + i) % kMaxPairs]; }

    std::vector<Pair> ring_;  // kMaxPairs slots once anything was pushed
    std::size_t head_ = 0;    // slot of the oldest pair
    std::size_t count_ = 0;   // stored pairs
    std::uint64_t dropped_ = 0;
    std::uint64_t pending_ = 0;
    std::uint64_t total_ = 0;
    float pending_min_ = 0, pending_max_ = 0;
};

// RBJ low-pass biquad, Q = 1, Direct Form I in single precision. A new filter is all zeros:
// set_cutoff before use.
struct Lowpass {
    float b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    float x1 = 0, x2 = 0, y1 = 0, y2 = 0;

    // Recomputes the coefficients for cutoff / rate clamped to [0.0001, 0.4999] (a rate of 0
    // gives 0.4999); the history is kept.
    void set_cutoff(float cutoff_hz, float rate_hz);
    float process(float x) {
        const float y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
    void reset() { x1 = x2 = y1 = y2 = 0; }
};

// A whole block through a fresh filter whose history is primed with the first sample, so a
// constant block passes (within rounding) and the first outputs carry no start-up transient.
// lowpass_into clears and resizes `out` to the input's length.
std::vector<float> lowpass(std::span<const float> samples, float cutoff_hz, float rate_hz);
void lowpass_into(std::span<const float> samples, float cutoff_hz, float rate_hz,
                  std::vector<float>& out);

// The cutoff slider: 20 Hz–16 kHz mapped logarithmically onto [0, 1] and back.
float cutoff_to_pos(float cutoff_hz);
float pos_to_cutoff(float pos);

}  // namespace visualizer
