#pragma once
// The byte queue that carries a radio stream from its downloader thread to its reader, the
// blocking reader over it, the UI thread's handle on it, and the process-wide shut-down flag.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/byte_reader.h"
#include "util/result.h"

namespace radio {

// Set once at exit, never cleared: every radio wait and thread ends within about 100 ms.
extern std::atomic<bool> SHUTDOWN;
void shutdown();

inline constexpr std::uint64_t kMinQueueCapacity = 65536;
// A capacity derived from outside values (a directory's bitrate) never goes above this.
inline constexpr std::uint64_t kMaxQueueCapacity = 32ull * 1024 * 1024;

// One piece of the body, with the connection it came from: the connection number (0 for the
// first) and that connection's ICY interval.
struct Chunk {
    std::uint64_t generation = 0;
    std::optional<std::uint64_t> metaint;
    std::vector<std::uint8_t> bytes;
};

class BoundedQueue {
  public:
    // Capacity max(capacity, 65,536), at most 32 MiB.
    explicit BoundedQueue(std::uint64_t capacity);

    // Downloader thread. Blocks while full; false when the queue is finished or the
    // application shuts down (the chunk is dropped). A chunk longer than the capacity is
    // queued in pieces.
    bool push(Chunk chunk);
    // Drops what is queued; returns the byte count.
    std::uint64_t flush();
    // Marks the end; an error replaces a stored one, no error keeps it.
    void finish(std::optional<std::string> error = std::nullopt);
    void fail(std::string error) { finish(std::move(error)); }
    // Blocks until `need` bytes are queued (success), the queue ends, the application shuts
    // down or the time-out passes (the texts say which).
    util::Status wait_filled_timeout(std::uint64_t need, std::chrono::milliseconds timeout);

    // Blocks until a chunk is there (true) or the stream has ended (false; the queue's error,
    // if any, is moved into `error`). Re-checks the end at least every 100 ms.
    bool pop(Chunk& out, std::optional<std::string>& error);

    // Whole seconds since the last chunk while nothing is queued and the queue runs; else 0.
    std::uint64_t silent_secs() const;
    bool done() const;
    std::uint64_t capacity() const { return capacity_; }
    std::uint64_t buffered() const;

  private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    // Guarded by mu_:
    std::deque<Chunk> chunks_;
    std::uint64_t buffered_ = 0;
    bool done_ = false;
    std::optional<std::string> error_;
    std::chrono::steady_clock::time_point last_push_;
    const std::uint64_t capacity_;
};

using SharedQueue = std::shared_ptr<BoundedQueue>;

// The blocking reader over a queue. Dropping it finishes the queue.
class StreamBuf {
  public:
    StreamBuf(SharedQueue queue, std::shared_ptr<std::atomic<bool>> forced_end,
              std::shared_ptr<std::atomic<std::uint64_t>> generation = nullptr);
    ~StreamBuf();
    StreamBuf(const StreamBuf&) = delete;
    StreamBuf& operator=(const StreamBuf&) = delete;

    // Makes sure bytes are pending, blocking for them; false at the end of the stream.
    bool fill();
    // Pending bytes, all from one connection.
    std::size_t pending() const { return pending_.size() - pos_; }
    std::uint64_t pending_generation() const { return gen_; }
    const std::optional<std::uint64_t>& pending_metaint() const { return metaint_; }
    // Moves up to out.size() pending bytes; returns the count.
    std::size_t take(std::span<std::uint8_t> out);
    // fill, then take: 0 at the end.
    std::size_t read(std::span<std::uint8_t> out);

  private:
    SharedQueue queue_;
    std::shared_ptr<std::atomic<bool>> forced_end_;
    std::shared_ptr<std::atomic<std::uint64_t>> generation_;  // the downloader's, may be null
    std::vector<std::uint8_t> pending_;
    std::size_t pos_ = 0;
    std::uint64_t gen_ = 0;
    std::optional<std::uint64_t> metaint_;
    std::optional<std::string> end_error_;
};

// The UI thread's handle on a playing stream.
class StreamAbort {
  public:
    StreamAbort() = default;
    StreamAbort(SharedQueue queue, std::shared_ptr<std::atomic<bool>> forced_end)
        : queue_(std::move(queue)), forced_end_(std::move(forced_end)) {}
    explicit operator bool() const { return static_cast<bool>(queue_); }

    // Ends the stream after what is buffered.
    void abort() const;
    // Ends it now: the reader's next read gives the end.
    void hard_eof() const;
    std::uint64_t silent_secs() const;

  private:
    SharedQueue queue_;
    std::shared_ptr<std::atomic<bool>> forced_end_;
};

}  // namespace radio
