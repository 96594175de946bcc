#pragma once
// The WAV recorder of the capture source: 16-bit PCM files "source_{stamp}.wav", and the
// tee that copies a capture chain's samples to it in blocks of 2,048.
//
// The tee runs on the thread that pulls the capture chain and never touches the disk: it
// copies the samples straight into a block of a preallocated queue (about 5 s of stereo at
// 48 kHz) and hands each full block to the writer thread "kavri-wav", which converts them
// and writes the file. A block begun under one recording never lands in the next one.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audio/source.h"
#include "util/result.h"

namespace recorder {

class WavRec {
  public:
    static constexpr std::size_t kBlock = 2048;
    static constexpr std::size_t kQueueBlocks = 256;
    // The largest data size whose header sizes still fit in 32 bits.
    static constexpr std::uint64_t kMaxData = 0xFFFFFFFFull - 36;

    WavRec();
    ~WavRec();
    WavRec(const WavRec&) = delete;
    WavRec& operator=(const WavRec&) = delete;

    // UI thread. Creates a new file (never replacing one) with a provisional header and
    // starts recording; "enregistrement déjà actif" while recording.
    util::Result<std::filesystem::path> start(const std::filesystem::path& folder,
                                              std::uint32_t rate, std::uint16_t channels);
    // UI thread. Writes what is queued, completes the header sizes and closes the file.
    void stop();
    // Writes samples to the file now (the writer thread does this for queued blocks).
    void write_f32(std::span<const float> samples);

    // A block of the queue claimed by a pulling thread: kBlock samples to fill in place.
    struct Block {
        std::uint64_t ticket = 0;
        float* samples = nullptr;
    };
    // Pulling thread: claims the next block of the queue for a block begun under recording
    // number `generation`; empty when the queue is full (the block is counted as lost). Never
    // blocks, allocates or touches the disk; the samples stay as floats until the writer
    // converts them.
    std::optional<Block> claim(std::uint32_t generation) noexcept;
    // Pulling thread: hands the claimed block's first `count` samples to the writer (0: none).
    // Every claimed block must be published, in any order; the writer takes them in turn.
    void publish(const Block& block, std::size_t count) noexcept;
    // Claims, fills and publishes one block at once.
    void submit(std::uint32_t generation, std::span<const float> block) noexcept;
    // The number of the current recording, bumped at each start.
    std::uint32_t generation() const noexcept {
        return generation_.load(std::memory_order_acquire);
    }

    bool active() const noexcept { return active_.load(std::memory_order_acquire); }
    std::chrono::nanoseconds elapsed() const;
    std::uint64_t bytes() const;
    std::optional<std::filesystem::path> current_path() const;
    std::uint32_t rate() const;
    std::uint16_t channels() const;
    std::uint64_t overflows() const { return overflows_.load(std::memory_order_relaxed); }

    // Tests: a smaller size at which a recording goes on in a new file, and the stamp.
    void set_size_limit(std::uint64_t bytes);
    void set_stamp_source(std::function<std::string()> stamp);

  private:
    struct SlotState {
        std::atomic<std::uint64_t> ready{0};  // ticket + 1 once published
        std::uint32_t generation = 0;         // set by the claimer before `ready`
        std::uint32_t count = 0;              // likewise
    };

    util::Result<std::filesystem::path> open_file_locked(const std::filesystem::path& folder);
    void finish_file_locked();
    void write_locked(std::span<const float> samples);
    void write_pcm_locked(std::span<const std::uint8_t> pcm);
    bool write_bytes_locked(const std::uint8_t* p, std::size_t n);
    void writer_run();
    void kick_writer();

    // Read by the pulling threads at every read: on a cache line of their own, away from the
    // writer's lock and counters.
    alignas(64) std::atomic<bool> active_{false};
    std::atomic<std::uint32_t> generation_{0};

    alignas(64) mutable std::mutex mu_;
    // Everything below up to the queue is guarded by mu_.
    int fd_ = -1;
    std::uint32_t file_generation_ = 0;
    std::filesystem::path folder_;
    std::optional<std::filesystem::path> current_;
    std::optional<std::chrono::steady_clock::time_point> started_;
    std::uint64_t bytes_ = 0;       // sample bytes of the whole recording
    std::uint64_t file_bytes_ = 0;  // sample bytes of the current file
    std::uint32_t rate_ = 44100;
    std::uint16_t channels_ = 2;
    std::uint64_t limit_ = kMaxData;
    std::function<std::string()> stamp_;
    std::vector<std::uint8_t> scratch_;

    // The queue: kQueueBlocks blocks of float samples (filled in place by the pulling threads,
    // converted by the writer, so the pulling thread only copies) and their states. Blocks are
    // claimed in ticket order by compare-and-swap (one pulling thread at a time, two only while
    // a source is being replaced) and taken by the writer in the same order once published.
    std::vector<float> samples_;
    std::unique_ptr<SlotState[]> slots_;
    alignas(64) std::atomic<std::uint64_t> claimed_{0};  // tickets handed out
    std::atomic<std::uint64_t> overflows_{0};
    alignas(64) std::atomic<std::uint64_t> read_{0};  // blocks taken by the writer
    // The writer sleeps between rounds rather than being woken per block, which would cost
    // the pulling thread a system call each time; stop() and the destructor wake it early.
    std::mutex sleep_mu_;
    std::condition_variable sleep_cv_;
    bool kicked_ = false;  // guarded by sleep_mu_
    std::atomic<bool> quit_{false};
    std::thread writer_;
};

// The capture chain's stage in front of the gate: passes every sample through and, while
// the recorder records, copies them to it in blocks of 2,048.
class RecTee final : public audio::Source {
  public:
    RecTee(audio::SourcePtr inner, std::shared_ptr<WavRec> rec);
    ~RecTee() override;

    std::size_t read(std::span<float> out, audio::ReadStatus& status) noexcept override;
    std::uint16_t channels() const noexcept override { return inner_->channels(); }
    std::uint32_t sample_rate() const noexcept override { return inner_->sample_rate(); }
    std::optional<std::chrono::nanoseconds> total_length() const noexcept override {
        return inner_->total_length();
    }
    bool seek(std::chrono::nanoseconds) override { return false; }

  private:
    // Drops the block being filled.
    void release_block() noexcept;

    audio::SourcePtr inner_;
    std::shared_ptr<WavRec> rec_;
    std::optional<WavRec::Block> block_;  // the queue's block being filled, if it had room
    std::size_t fill_ = 0;  // samples of the current block so far (kept or, without room, lost)
    std::uint32_t generation_ = 0;
};

}  // namespace recorder
