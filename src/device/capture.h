#pragma once
// The capture side of the audio device layer: every sink and source the sound server knows
// with its description, driver and sample spec, and record streams of 32-bit floats at a
// device's own rate and channel count.
//
// A record stream stays on its device (it is never moved elsewhere), so when the device goes
// away the stream fails and says so, instead of quietly recording something else.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/result.h"

namespace device {

class Connection;

// One sink or source.
struct Endpoint {
    std::string name;                        // the server's own name
    std::optional<std::string> description;  // none when the server gives none
    std::string driver;
    std::string monitor;      // sinks: the name of their monitor source
    bool is_monitor = false;  // sources: the monitor of a sink
    std::uint32_t rate = 0;
    std::uint8_t channels = 0;
};

struct Inventory {
    std::vector<Endpoint> sinks;                              // in the server's order
    std::vector<Endpoint> sources;                            // monitors included
    std::optional<std::string> default_sink, default_source;  // server names
};

// One query of the server. Errors carry the library's own text.
util::Result<Inventory> inventory();

class CaptureStream {
  public:
    // Device thread, once per delivered fragment: interleaved samples, whole frames.
    using Data = std::function<void(std::span<const float>)>;
    // Device thread: the stream failed (its device went away, the server quit).
    using Failed = std::function<void(const std::string&)>;

    // Records from the source named `source` (the server's name) at its own rate and
    // channel count, in fragments of about 10 ms. Waits up to `ready` for the stream to run.
    static util::Result<std::unique_ptr<CaptureStream>> open(
        const std::string& source, std::uint32_t rate, std::uint8_t channels, Data data,
        Failed failed, std::chrono::milliseconds ready = std::chrono::seconds(2));
    ~CaptureStream();
    CaptureStream(const CaptureStream&) = delete;
    CaptureStream& operator=(const CaptureStream&) = delete;

  private:
    struct Impl;
    CaptureStream();
    std::unique_ptr<Impl> impl_;
};

}  // namespace device
