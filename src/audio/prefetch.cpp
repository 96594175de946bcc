/*
 * Decouples a source that may block from the thread that plays it. run() pulls chunks from the
 * inner source into a ring, and read() copies out what is there without waiting. Two counters that
 * only grow give the fill level by subtraction and the ring index by modulo. The end flag turns an
 * empty ring from NotReady into Ended.
 */
#include "audio/prefetch.h"

#include <algorithm>
#include <chrono>

#include "util/thread.h"

namespace audio {

namespace {
constexpr std::size_t kChunkFrames = 1024;
}

PrefetchSource::PrefetchSource(SourcePtr inner, std::size_t capacity, std::string_view thread_name)
    : inner_(std::move(inner)),
      channels_(std::max<std::uint16_t>(inner_->channels(), 1)),
      rate_(std::max<std::uint32_t>(inner_->sample_rate(), 1)) {
    capacity = std::max<std::size_t>(capacity, kChunkFrames * channels_ * 2);
    // A whole number of frames; 96,000 samples at 7 channels become 95,998.
    ring_.resize(capacity - capacity % channels_);
    thread_ = util::spawn(thread_name, [this] { run(); });
}

PrefetchSource::~PrefetchSource() {
    stop_.store(true, std::memory_order_release);
    if (thread_.joinable()) thread_.join();
}

std::size_t PrefetchSource::buffered() const noexcept {
    return static_cast<std::size_t>(written_.load(std::memory_order_acquire) -
                                    taken_.load(std::memory_order_relaxed));
}

void PrefetchSource::run() {
    std::vector<float> chunk(kChunkFrames * channels_);
    const std::size_t cap = ring_.size();
    while (!stop_.load(std::memory_order_acquire)) {
        const std::uint64_t w = written_.load(std::memory_order_relaxed);
        const std::uint64_t t = taken_.load(std::memory_order_acquire);
        // Room for a full chunk is checked before reading, since samples already taken from the
        // inner source could not be put back. In stereo that is 2,048 free samples.
        if (cap - (w - t) < chunk.size()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        ReadStatus st = ReadStatus::Ok;
        const std::size_t n = inner_->read(chunk, st);  // may block
        for (std::size_t i = 0; i < n; ++i)
            ring_[(w + i) % cap] = chunk[i];
        // Published only after the copy, so the reader never sees a count covering unwritten
        // slots.
        written_.store(w + n, std::memory_order_release);
        if (st == ReadStatus::Ended) {
            ended_.store(true, std::memory_order_release);
            return;
        }
        if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::size_t PrefetchSource::read(std::span<float> out, ReadStatus& status) noexcept {
    // Whether the end was reached is read before the count, so no sample is missed.
    const bool ended = ended_.load(std::memory_order_acquire);
    const std::uint64_t w = written_.load(std::memory_order_acquire);
    const std::uint64_t t = taken_.load(std::memory_order_relaxed);
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(w - t, out.size()));
    n -= n % channels_;
    const std::size_t cap = ring_.size();
    for (std::size_t i = 0; i < n; ++i)
        out[i] = ring_[(t + i) % cap];
    taken_.store(t + n, std::memory_order_release);
    if (n == out.size() - out.size() % channels_ && n > 0) {
        status = ReadStatus::Ok;
    } else {
        // Ended waits until the ring is drained: with 600 stereo samples left and a 512-sample
        // buffer, the first call returns 512 with Ok, the next 88 with Ended.
        status = ended && t + n == w ? ReadStatus::Ended : ReadStatus::NotReady;
    }
    return n;
}

}  // namespace audio
