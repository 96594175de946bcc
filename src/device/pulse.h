#pragma once
// The audio device layer over the PulseAudio client library (also PipeWire's Pulse
// server): output devices (sinks) listed by description, the default sink, and output
// streams at 48,000 Hz stereo float fed by a writer thread we own.
//
// Every call here may block on the sound server (up to a few seconds when it does not
// answer): call them from the UI thread only where the engine opens or lists devices.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "util/result.h"

namespace device {

struct DeviceInfo {
    std::string name;         // the server's own name ("alsa_output…")
    std::string description;  // what the user sees and what settings store
    std::string monitor;      // sinks: the monitor source's name (loopback capture)
    std::uint32_t rate = 0;
    std::uint8_t channels = 0;
};

// Every sink of the server. Errors carry the library's own text.
util::Result<std::vector<DeviceInfo>> list_sinks();
// The server's default sink, none when it has none.
util::Result<std::optional<DeviceInfo>> default_sink();

// Where an output stream takes its samples: fills `out` (interleaved stereo, 48,000 Hz)
// and returns how many it wrote, or kFeedIdle when nothing will come for a while. Runs on
// the stream's writer thread; may wait a little (a few tens of milliseconds at most) so the
// writer can notice a stop, and should return what it has rather than wait for more.
using Feed = std::function<std::size_t(std::span<float> out)>;
// The stream corks (the server may suspend the device) until the feed delivers again; what
// it still queued is then dropped, so the new sound starts at once.
inline constexpr std::size_t kFeedIdle = static_cast<std::size_t>(-1);
// The feed is asked for whole blocks of this many samples (10.7 ms).
inline constexpr std::size_t kFeedBlock = 1024;

class OutputStream {
  public:
    // Opens a playback stream on the sink named `sink` (the server's name; none: the
    // default sink) and starts the writer thread "kavri-out" pulling `feed`.
    // With `batch` above 1 the feed is asked for up to that many blocks at once, as much as
    // the server has room for (a feed over a queue that fills at its own pace); with 1, for
    // one block at a time (a feed that renders what it is asked).
    static util::Result<std::unique_ptr<OutputStream>> open(std::optional<std::string> sink,
                                                            Feed feed, std::size_t batch = 1);
    ~OutputStream();
    OutputStream(const OutputStream&) = delete;
    OutputStream& operator=(const OutputStream&) = delete;

    // Times the server ran out of our samples.
    std::uint64_t underruns() const { return underruns_.load(std::memory_order_relaxed); }
    // The stream failed, its device went away or the server is gone; its text stays in
    // failure().
    bool failed() const { return failed_.load(std::memory_order_acquire); }
    std::string failure() const;
    // The stream is corked: its feed is idle, or it is held.
    bool corked() const { return corked_.load(std::memory_order_acquire); }

    // UI thread: silence now. The stream corks and keeps what it queued, and what the feed
    // delivers while held is queued behind it, so that release(true) goes on exactly where
    // the sound stopped. Takes the sound server's lock for a moment, never waits on it.
    void hold();
    // UI thread: ends a hold; with `keep` false, what was held is dropped instead of played.
    void release(bool keep);
    bool held() const { return held_.load(std::memory_order_acquire); }

  private:
    struct Impl;
    OutputStream();
    void writer_run();
    // Records the first failure and its text (any thread).
    void fail(std::string text);

    std::unique_ptr<Impl> impl_;
    Feed feed_;
    std::size_t batch_ = 1;  // blocks
    std::thread writer_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> failed_{false};
    std::atomic<bool> corked_{false};  // written under the main loop lock
    std::atomic<bool> held_{false};    // written by the UI thread under the main loop lock
    // Bumped when held samples are dropped: the block the writer has in hand goes too.
    std::atomic<std::uint64_t> drops_{0};
    std::atomic<std::uint64_t> underruns_{0};
};

}  // namespace device
