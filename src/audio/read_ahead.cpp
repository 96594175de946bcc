#include "audio/read_ahead.h"

#include <algorithm>
#include <cstring>

#include "util/thread.h"
#include "util/thread_names.h"

namespace audio {

namespace {

// Samples decoded per turn of the decode thread: short turns keep a seek from waiting long
// for decode_mutex_.
constexpr std::size_t kTurnSamples = 8192;
// While the ring is fuller than this the decode thread sleeps; the reader wakes it below.
constexpr std::size_t kHalf = ReadAhead::kRingSamples / 2;
// A missed wake-up costs at most this much of the ring's margin.
constexpr auto kIdleCheck = std::chrono::milliseconds(250);

}  // namespace

ReadAhead::ReadAhead(SourcePtr inner)
    : inner_(std::move(inner)),
      channels_(std::max<std::uint16_t>(inner_->channels(), 1)),
      rate_(std::max<std::uint32_t>(inner_->sample_rate(), 1)),
      length_(inner_->total_length()) {
    ring_.resize(kRingSamples - kRingSamples % channels_);
    {
        std::lock_guard lock(decode_mutex_);
        fill_locked(ring_.size());
    }
    thread_ = util::spawn(util::thread_name::kDecode, [this] { run(); });
}

ReadAhead::~ReadAhead() {
    stop_.store(true, std::memory_order_seq_cst);
    waker_.wake();
    if (thread_.joinable()) thread_.join();
}

std::size_t ReadAhead::buffered() const noexcept {
    return static_cast<std::size_t>(written_.load(std::memory_order_acquire) -
                                    taken_.load(std::memory_order_acquire));
}

bool ReadAhead::fill_locked(std::size_t samples) {
    const std::size_t cap = ring_.size();
    samples = std::min(samples, cap);
    bool any = false;
    while (!ended_.load(std::memory_order_relaxed)) {
        const std::uint64_t w = written_.load(std::memory_order_relaxed);
        const std::uint64_t t = taken_.load(std::memory_order_acquire);
        const std::size_t held = static_cast<std::size_t>(w - t);
        if (held >= samples || cap - held < channels_) break;
        // One contiguous stretch of free slots, whole frames (cap and w are multiples of
        // the channel count).
        const std::size_t at = static_cast<std::size_t>(w % cap);
        const std::size_t room = std::min({cap - held, cap - at, kTurnSamples});
        ReadStatus st = ReadStatus::Ok;
        const std::size_t n = inner_->read(std::span(ring_).subspan(at, room), st);
        written_.store(w + n, std::memory_order_release);
        any = any || n > 0;
        if (st == ReadStatus::Ended) ended_.store(true, std::memory_order_release);
        if (n == 0 && st != ReadStatus::Ended) break;  // not expected from a file decoder
    }
    return any;
}

void ReadAhead::run() {
    while (!stop_.load(std::memory_order_acquire)) {
        {
            std::lock_guard lock(decode_mutex_);
            if (fill_locked(std::min(buffered() + kTurnSamples, ring_.size()))) continue;
        }
        waker_.prepare();
        // Work that came while preparing: a reader below half, a seek, the stop.
        const bool ended = ended_.load(std::memory_order_seq_cst);
        if (stop_.load(std::memory_order_seq_cst) || (!ended && buffered() < kHalf)) {
            waker_.cancel();
            continue;
        }
        waker_.wait(kIdleCheck);
    }
}

std::size_t ReadAhead::read(std::span<float> out, ReadStatus& status) noexcept {
    // The end mark is read before the count, so no sample written before it is missed.
    const bool ended = ended_.load(std::memory_order_acquire);
    const std::uint64_t w = written_.load(std::memory_order_acquire);
    const std::uint64_t t = taken_.load(std::memory_order_relaxed);
    const std::size_t want = out.size() - out.size() % channels_;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(w - t, want));
    const std::size_t cap = ring_.size();
    const std::size_t at = static_cast<std::size_t>(t % cap);
    const std::size_t first = std::min(n, cap - at);
    std::memcpy(out.data(), ring_.data() + at, first * sizeof(float));
    std::memcpy(out.data() + first, ring_.data(), (n - first) * sizeof(float));
    taken_.store(t + n, std::memory_order_seq_cst);
    if (n == want && n > 0) {
        status = ReadStatus::Ok;
    } else {
        status = ended && t + n == w ? ReadStatus::Ended : ReadStatus::NotReady;
    }
    if (!ended && w - (t + n) < kHalf) waker_.wake();
    return n;
}

bool ReadAhead::seek(std::chrono::nanoseconds target) {
    {
        std::lock_guard lock(decode_mutex_);
        if (!inner_->seek(target)) return false;
        // The mixing thread is kept out of read() by the chain player meanwhile.
        taken_.store(written_.load(std::memory_order_relaxed), std::memory_order_seq_cst);
        ended_.store(false, std::memory_order_seq_cst);
        fill_locked(ring_.size());
    }
    waker_.wake();
    return true;
}

}  // namespace audio
