#pragma once
// A file chain's decoder, read ahead by the thread "kavri-decode" (normal priority) into a
// ring allocated once, so the thread that mixes the chain only copies samples: it never
// decodes, allocates or waits there.
//
// The ring has one writer (the decode thread, or the UI thread while it seeks) and one
// reader (the mixing thread); its positions are atomics. The decoder is used under
// decode_mutex_, which the mixing thread never takes. Seeking runs on the UI thread while the
// chain player keeps the mixing thread out of read().

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "audio/source.h"
#include "util/waker.h"

namespace audio {

class ReadAhead final : public Source {
  public:
    // Ring size in samples, whatever the channel count (1.4 s of 48 kHz stereo).
    static constexpr std::size_t kRingSamples = std::size_t{1} << 17;

    // Fills the ring on the calling thread (a few milliseconds), so that the chain plays at
    // once and its first second never depends on the decode thread; likewise after a seek.
    explicit ReadAhead(SourcePtr inner);
    ~ReadAhead() override;
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Mixing thread. NotReady when the decode thread has fallen behind (never at the end).
    std::size_t read(std::span<float> out, ReadStatus& status) noexcept override;
    std::uint16_t channels() const noexcept override { return channels_; }
    std::uint32_t sample_rate() const noexcept override { return rate_; }
    std::optional<std::chrono::nanoseconds> total_length() const noexcept override {
        return length_;
    }
    // UI thread: seeks the decoder, forgets what the ring held and refills its head.
    bool seek(std::chrono::nanoseconds target) override;

    // Samples decoded and not read yet.
    std::size_t buffered() const noexcept;

  private:
    void run();
    // Decodes into the ring until it holds at least `samples` or the source ends. Called with
    // decode_mutex_ held; true when it decoded anything.
    bool fill_locked(std::size_t samples);

    std::mutex decode_mutex_;
    SourcePtr inner_;  // guarded by decode_mutex_
    const std::uint16_t channels_;
    const std::uint32_t rate_;
    const std::optional<std::chrono::nanoseconds> length_;
    std::vector<float> ring_;                // written below written_, read below taken_
    std::atomic<std::uint64_t> written_{0};  // advanced by the writer
    std::atomic<std::uint64_t> taken_{0};    // advanced by the reader (and by a seek)
    std::atomic<bool> ended_{false};         // the decoder has nothing more before a seek
    std::atomic<bool> stop_{false};
    util::Waker waker_;  // the decode thread sleeps on it while the ring is full
    std::thread thread_;
};

}  // namespace audio
