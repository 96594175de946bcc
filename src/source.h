#pragma once
// Capture and loopback sources: input devices, and what an output device plays (its
// loopback), as sample sources for the engine; the device inventory written at start-up;
// and output devices opened by name as the destination of a loopback source.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "audio/mixer.h"
#include "audio/source.h"
#include "device/capture.h"
#include "util/result.h"

namespace device {
class OutputStream;
}

namespace source {

struct SourceInfo {
    std::string name;  // the device's description: the key open() finds it by
    bool loopback = false;
};

// Why opening a source or a destination failed.
struct SourceError {
    enum class Kind { Devices, NoDevice, NoConfig, Stream, DestSink };
    Kind kind;
    std::string value;
    std::string text() const;
};

// The newest samples a capture delivered, at most 16,384 rounded down to whole frames. One
// device thread appends (dropping the oldest whole frames when full); one pulling thread
// takes. Neither ever waits for the other: positions are atomics, and a take that raced with
// a drop of the frames it was copying is simply taken again.
class Ring {
  public:
    static constexpr std::size_t kMaxSamples = 16384;

    explicit Ring(std::uint16_t channels);
    std::size_t capacity() const { return capacity_; }
    // Device thread: whole frames.
    void push(std::span<const float> samples) noexcept;
    // Pulling thread: up to out.size() samples (whole frames); false when drops by the
    // device thread kept it from taking a consistent run.
    bool pop(std::span<float> out, std::size_t& got) noexcept;
    // Pulling thread: drops up to `samples` of the oldest samples (whole frames); how many.
    std::size_t skip(std::size_t samples) noexcept;
    std::size_t size() const noexcept;
    // Frames dropped to make room since the start.
    std::uint64_t dropped_frames() const { return dropped_.load(std::memory_order_relaxed); }

  private:
    const std::size_t channels_;
    const std::size_t capacity_;
    std::unique_ptr<std::atomic<float>[]> data_;
    // Samples ever written (device thread) and ever consumed (pulling thread, or the device
    // thread when it drops the oldest); both only grow.
    std::atomic<std::uint64_t> write_{0};
    std::atomic<std::uint64_t> read_{0};
    std::atomic<std::uint64_t> dropped_{0};
};

using Flag = std::shared_ptr<std::atomic<bool>>;

// An open capture. As a sample source it yields the ring's samples, reports "not ready"
// while the ring is empty (it never waits), and ends once the stop flag or `dead` is set
// and the ring is empty. Dropping it closes the capture stream.
class Source final : public audio::Source {
  public:
    ~Source() override;

    std::size_t read(std::span<float> out, audio::ReadStatus& status) noexcept override;
    std::uint16_t channels() const noexcept override { return channels_; }
    std::uint32_t sample_rate() const noexcept override { return rate_; }

    bool dead() const { return dead_->load(std::memory_order_acquire); }
    const Flag& dead_flag() const { return dead_; }
    const Flag& stop_flag() const { return stop_; }
    const std::shared_ptr<Ring>& ring() const { return ring_; }
    // Before the first read: after being empty, yield nothing until the ring holds this many
    // samples, so a reader pulling in blocks never finds half a block mid-stream. Setting it
    // also holds the ring near the fill it settles at once primed: once the fill has stayed
    // more than about one device fragment above that level for a whole window (half a
    // second), the excess is dropped at a block boundary with a short cross-fade, so a stall
    // of either side does not leave a lasting delay.
    void set_target_fill(std::size_t samples);
    // Frames dropped to bring the fill back to its target since the start.
    std::uint64_t trimmed_frames() const { return trimmed_.load(std::memory_order_relaxed); }

    // A source over a ring that the caller fills (tests, and the device callback).
    Source(std::uint32_t rate, std::uint16_t channels);

  private:
    friend util::Result<std::unique_ptr<Source>> open(const std::string&, bool);

    std::uint32_t rate_;
    std::uint16_t channels_;
    std::shared_ptr<Ring> ring_;
    Flag stop_ = std::make_shared<std::atomic<bool>>(false);
    Flag dead_ = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<device::CaptureStream> stream_;
    // Drops `frames` of the oldest frames, fading from the first ones into what follows.
    std::size_t trim(std::span<float> out, std::size_t frames, audio::ReadStatus& status) noexcept;

    // Pulling thread only, set before the first read.
    std::size_t prefill_ = 0;
    std::size_t slack_ = 0;   // samples above prefill_ tolerated
    std::size_t window_ = 0;  // samples pulled per look at the lowest fill
    std::vector<float> fade_;
    // Pulling thread only.
    bool primed_ = false;
    std::size_t low_ = SIZE_MAX;    // lowest fill seen before a read in this window
    std::size_t level_ = SIZE_MAX;  // the lowest fill of the first whole window
    std::size_t pulled_ = 0;        // samples pulled in this window
    std::atomic<std::uint64_t> trimmed_{0};
};

// An output device opened as the destination of a loopback source: a mixer whose players
// the device plays.
class Destination {
  public:
    ~Destination();
    const std::shared_ptr<audio::Mixer>& mixer() const { return mixer_; }

  private:
    friend util::Result<std::unique_ptr<Destination>> open_dest(const std::string&);
    Destination() = default;
    std::shared_ptr<audio::Mixer> mixer_ = std::make_shared<audio::Mixer>();
    std::atomic<device::OutputStream*> live_{nullptr};  // stream_ once it runs
    std::unique_ptr<device::OutputStream> stream_;
};

// The selectable sources of an inventory: every described output device as a loopback
// entry (the default one first: it takes the front and the last entry takes its place),
// then every described input device that is not a monitor and whose driver is not "null".
std::vector<SourceInfo> sources_of(const device::Inventory& inv);
// The inventory's log lines; without an inventory (the query failed), only the defaults.
std::vector<std::string> inventory_lines(const device::Inventory* inv);

util::Result<std::vector<SourceInfo>> list_sources();
void log_device_inventory();
// Opens an input device (loopback false) or an output device's loopback (true) by exact
// description; the first match wins.
util::Result<std::unique_ptr<Source>> open(const std::string& name, bool loopback);
util::Result<std::unique_ptr<Destination>> open_dest(const std::string& name);

}  // namespace source
