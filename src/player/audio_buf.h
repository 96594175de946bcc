#pragma once
// The bounded buffers between the driver thread and the outputs: chunks of interleaved
// stereo samples at 48,000 Hz, at most 28,800 samples (0.3 s) queued, the oldest chunks
// dropped first, so the driver never waits on an output.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace player {

class AudioBuf {
  public:
    static constexpr std::size_t kCapacity = 28800;
    static constexpr std::size_t kChunk = 1024;

    AudioBuf();

    // Driver thread. Copies the chunk into a recycled slot (no allocation for chunks up to
    // kChunk samples), dropping the oldest chunks to make room; a chunk larger than the
    // capacity is discarded. Holds the lock only for the copy.
    void push(std::span<const float> chunk);
    // Reader thread. Swaps the oldest chunk into `out` (give back a vector with capacity
    // kChunk so the slot stays allocation-free); false when none came within `timeout`.
    bool take(std::vector<float>& out, std::chrono::milliseconds timeout);
    std::size_t queued() const;
    // Any thread: drops every queued chunk.
    void clear();
    // Any thread. While on, a backlog does not stay: once every take of a whole window (about
    // half a second of chunks) found more than two chunks queued, the reader drops the excess
    // down to one, fading from the first dropped chunk into the next. For live sources,
    // where a lasting delay matters more than a skip after a stall; off by default.
    void hold_backlog(bool on) { hold_.store(on, std::memory_order_relaxed); }
    std::uint64_t trimmed_chunks() const;

  private:
    static constexpr std::size_t kSlots = 64;

    void trim_locked(std::size_t chunks);

    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<std::vector<float>> slots_;  // guarded by mutex_: a ring of chunks
    std::size_t head_ = 0;                   // guarded by mutex_
    std::size_t count_ = 0;                  // guarded by mutex_
    std::size_t queued_ = 0;                 // guarded by mutex_: samples in the ring
    std::atomic<bool> hold_{false};
    std::size_t low_ = SIZE_MAX;  // guarded by mutex_: fewest chunks seen by a take this window
    std::size_t takes_ = 0;       // guarded by mutex_
    std::uint64_t trimmed_ = 0;   // guarded by mutex_
};

// Reader over one AudioBuf: 2 channels, 48,000 Hz, never ends. read() blocks until the
// buffer delivers or the time-out passes, so it runs on an output's own thread, never on a
// mixing thread.
class BufReaderSource {
  public:
    explicit BufReaderSource(std::shared_ptr<AudioBuf> buf);

    static constexpr std::uint16_t channels() { return 2; }
    static constexpr std::uint32_t sample_rate() { return 48000; }

    // Fills `out` from the buffer; returns early (with what it has) when no chunk arrives
    // within `timeout`, so its caller can check its own stop flag.
    std::size_t read(std::span<float> out, std::chrono::milliseconds timeout);
    // Like read(), but waits only for the first chunk: after it, only what is already queued
    // is taken, so one call collects everything that came since the last.
    std::size_t read_queued(std::span<float> out, std::chrono::milliseconds timeout);

  private:
    std::size_t read_from(std::span<float> out, std::chrono::milliseconds first,
                          std::chrono::milliseconds next);

    std::shared_ptr<AudioBuf> buf_;
    std::vector<float> chunk_;
    std::size_t pos_ = 0;
};

}  // namespace player
