#pragma once
// The PCM stream behind /api/stream: one playlist file decoded, resampled to the rate the
// browser asks for and sent as little-endian 32-bit floats, frame-interleaved, in chunks of
// about 100 ms paced to real time.
//
// open_and_prepare runs on a producer thread of its own: it opens and probes the file,
// reports a HeaderInfo (or an error) through a one-shot channel, then pushes chunks into a
// ChunkQueue of at most 8 chunks that the HTTP connection drains. Its log lines start with
// "[Kavri][stream]".

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/channel.h"

namespace stream {

// What the producer reports before the first chunk.
struct HeaderInfo {
    double duration = 0;     // seconds; 0 when the container gives no length
    std::uint32_t rate = 0;  // output rate
    std::uint32_t channels = 2;
    bool operator==(const HeaderInfo&) const = default;
};

// --- query ------------------------------------------------------------------------------

inline constexpr std::uint32_t kDefaultRate = 44100;
inline constexpr std::uint32_t kMinRate = 3000;
inline constexpr std::uint32_t kMaxRate = 192000;

// An unsigned decimal number with an optional leading '+' (no sign '-', blanks, fraction
// or overflow); none otherwise.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);
// "rate": missing or unreadable → 44,100; otherwise clamped to [3,000, 192,000].
std::uint32_t parse_rate(std::optional<std::string_view> text);
// "offset" in milliseconds: missing or unreadable → 0.
std::uint64_t parse_offset(std::optional<std::string_view> text);

// --- producer pieces ----------------------------------------------------------------------

// Source frames per chunk: about 100 ms of output.
std::uint64_t chunk_frames(std::uint32_t source_rate, std::uint32_t output_rate);

// Linear resampler of one channel with positions counted from the start of the stream, so
// the output runs on across chunks; a chunk's last sample is held up to the next chunk.
class StreamResampler {
  public:
    StreamResampler(std::uint32_t source_rate, std::uint32_t output_rate);
    // The output for one chunk of source samples whose first frame has stream index `base`.
    std::vector<float> process(std::span<const float> chunk, std::uint64_t base);
    double ratio() const { return ratio_; }

  private:
    double ratio_;
    std::uint64_t position_ = 0;  // next output frame
};

// Frames × channels little-endian floats; the frame count is channel 0's length.
std::vector<std::uint8_t> interleaved_bytes(std::span<const std::vector<float>> channels,
                                            std::size_t channel_count);

using PaceClock = std::chrono::steady_clock::time_point;
// Moves the clock on by the audio just sent and sleeps until it, if it is ahead of now. The
// clock never moves back: after a stall the producer catches up without sleeping.
void pace(std::uint64_t frames, std::uint32_t output_rate, PaceClock& clock);

// "%.3f" of the duration, for X-Duration.
std::string duration_text(double seconds);

// --- the chunk queue ----------------------------------------------------------------------

using Chunk = std::vector<std::uint8_t>;

// A bounded queue of chunks between the producer and the connection. Either end can close
// it: the producer when the file is sent, the connection when its client has gone.
class ChunkQueue {
  public:
    static constexpr std::size_t kCapacity = 8;

    // Waits while the queue is full. False once the receiving end has closed.
    bool push(Chunk chunk);
    // The producer is done: the receiver gets what is queued, then the end.
    void close_tx();

    enum class Pop { Chunk, Empty, Ended };
    // Waits up to `timeout` for a chunk; Ended once the queue is empty and closed.
    Pop pop(Chunk& out, std::chrono::milliseconds timeout);
    // The receiver has gone: queued chunks are dropped and every push fails.
    void close_rx();

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Chunk> q_;   // guarded by mu_
    bool tx_done_ = false;  // guarded by mu_
    bool rx_gone_ = false;  // guarded by mu_
};

// Opens the file, reports its header, seeks to `offset_ms` and streams it into `samples`
// until the file ends or the receiver goes away. Blocking: runs on the producer thread.
// Every failure before the header leaves the header channel closed without a value.
void open_and_prepare(const std::filesystem::path& path, std::uint32_t output_rate,
                      std::uint64_t offset_ms, util::Sender<HeaderInfo> header,
                      std::shared_ptr<ChunkQueue> samples);

}  // namespace stream
