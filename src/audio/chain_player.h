#pragma once
// A per-chain player: one source slot, volume, pause, stop, seek and position, and the
// conversion of its chain to the mixer's format (48,000 Hz stereo).
//
// Threads: the UI thread appends, seeks and sets the controls; the thread that pulls the
// mixer calls mix_into(). The chain lock is held by the UI only while it appends or seeks;
// the pulling thread only tries it and plays silence for that block when it is busy.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "audio/source.h"

namespace audio {

inline constexpr std::uint32_t kMixRate = 48000;
inline constexpr std::uint16_t kMixChannels = 2;

class Resampler;

class ChainPlayer {
  public:
    ChainPlayer();
    ~ChainPlayer();
    ChainPlayer(const ChainPlayer&) = delete;
    ChainPlayer& operator=(const ChainPlayer&) = delete;

    // UI thread. Replaces the slot's source (a player holds one chain) and builds the
    // converter for it; everything the pulling thread will need is allocated here.
    void append(SourcePtr source);

    void set_volume(float v) noexcept { volume_.store(v, std::memory_order_relaxed); }
    float volume() const noexcept { return volume_.load(std::memory_order_relaxed); }
    void set_paused(bool p) noexcept { paused_.store(p, std::memory_order_relaxed); }
    bool paused() const noexcept { return paused_.load(std::memory_order_relaxed); }
    // The pulling thread stops taking samples; the source is released with the player.
    void stop() noexcept { stopped_.store(true, std::memory_order_relaxed); }
    // Nothing left to play: no source, stopped, or the source has ended and its tail is out.
    bool empty() const noexcept;
    // Seek base plus the source frames taken since, at the source's rate.
    std::chrono::nanoseconds position() const noexcept;
    // UI thread: seeks the source; on success the position becomes `target`.
    bool seek(std::chrono::nanoseconds target);

    // Pulling thread: adds this chain, converted and scaled by the volume, into `out`
    // (interleaved stereo at 48,000 Hz). Never blocks, allocates or throws. False when the
    // chain is not playing (no source, paused, stopped or ended).
    bool mix_into(std::span<float> out) noexcept;

    // Frames the converter may ask of the source in one go.
    static constexpr std::size_t kMaxFrames = 4096;

  private:
    std::size_t render(std::span<float> out) noexcept;  // chain lock held

    std::mutex mutex_;                      // guards source_, resampler_, scratch_
    SourcePtr source_;                      // guarded by mutex_
    std::unique_ptr<Resampler> resampler_;  // guarded by mutex_; none at 48 kHz
    std::vector<float> scratch_;            // guarded by mutex_
    std::vector<float> conv_;               // guarded by mutex_
    std::uint16_t src_channels_ = 2;        // guarded by mutex_

    std::atomic<float> volume_{1.0f};
    std::atomic<bool> paused_{false};
    std::atomic<bool> stopped_{false};
    std::atomic<bool> has_source_{false};
    std::atomic<bool> ended_{false};
    std::atomic<std::uint32_t> rate_{kMixRate};
    std::atomic<std::int64_t> base_ns_{0};
    std::atomic<std::uint64_t> frames_{0};
};

// Sets flush-to-zero and denormals-are-zero on the calling thread (every audio thread).
void flush_denormals() noexcept;
// Asks for real-time scheduling (a low SCHED_FIFO priority) for the calling audio thread;
// without the right to it the thread simply keeps its normal priority.
void raise_priority() noexcept;

}  // namespace audio
