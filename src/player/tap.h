#pragma once
// The two wrappers every playback chain is built from: the tap, which copies each sample
// into a ring for the visualizer and counts it, and the gate, which ends a chain on demand.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "audio/source.h"

namespace player {

// The newest 16,384 samples of one chain, interleaved as produced. Written by the thread
// that plays the chain, read by the UI thread without a lock (a slot being overwritten is
// read as found). Each chain has its own ring, so its write count is also the chain's
// produced-sample counter.
class TapRing {
  public:
    static constexpr std::size_t kSize = 16384;
    static constexpr std::uint64_t kMask = 0x3fff;

    // Writer side.
    void write(std::span<const float> samples) noexcept;

    std::uint64_t write_count() const noexcept {
        return write_count_.load(std::memory_order_acquire);
    }
    // Forget what is held (UI thread); the write count is never reset.
    void clear() noexcept { clear_mark_.store(write_count(), std::memory_order_relaxed); }
    // min(write count − clear mark, 16,384); 0 when the mark is ahead.
    std::uint64_t readable() const noexcept { return readable_at(write_count()); }
    std::uint64_t readable_at(std::uint64_t wc) const noexcept;
    float slot(std::uint64_t sample_number) const noexcept {
        return samples_[sample_number & kMask].load(std::memory_order_relaxed);
    }

  private:
    std::array<std::atomic<float>, kSize> samples_{};
    std::atomic<std::uint64_t> write_count_{0};
    std::atomic<std::uint64_t> clear_mark_{0};
};

class Tap final : public audio::Source {
  public:
    // A capture source may report 0 channels or rate 0: they count as 2 and 44,100.
    Tap(audio::SourcePtr inner, std::shared_ptr<TapRing> ring, bool capture = false);

    std::size_t read(std::span<float> out, audio::ReadStatus& status) noexcept override;
    std::uint16_t channels() const noexcept override { return channels_; }
    std::uint32_t sample_rate() const noexcept override { return rate_; }
    std::optional<std::chrono::nanoseconds> total_length() const noexcept override;
    bool seek(std::chrono::nanoseconds target) override;

  private:
    audio::SourcePtr inner_;
    std::shared_ptr<TapRing> ring_;
    bool capture_;
    std::uint16_t channels_;
    std::uint32_t rate_;
};

using Gate = std::atomic<bool>;

class Gated final : public audio::Source {
  public:
    Gated(audio::SourcePtr inner, std::shared_ptr<const Gate> gate)
        : inner_(std::move(inner)), gate_(std::move(gate)) {}

    std::size_t read(std::span<float> out, audio::ReadStatus& status) noexcept override;
    std::uint16_t channels() const noexcept override { return inner_->channels(); }
    std::uint32_t sample_rate() const noexcept override { return inner_->sample_rate(); }
    std::optional<std::chrono::nanoseconds> total_length() const noexcept override {
        return inner_->total_length();
    }
    bool seek(std::chrono::nanoseconds target) override { return inner_->seek(target); }

  private:
    audio::SourcePtr inner_;
    std::shared_ptr<const Gate> gate_;
};

}  // namespace player
