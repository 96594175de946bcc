#pragma once
// The sample-source interface of the playback layer. Decoders and every stage of a playback
// chain (tap, equaliser, gate, capture ring, recorder tee) implement it; a chain player pulls
// the outermost stage from the thread that plays the chain.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace audio {

enum class ReadStatus : std::uint8_t {
    Ok,        // the buffer was filled
    NotReady,  // nothing more right now (a stream or capture underrun); try again later
    Ended,     // no sample will ever follow
};

class Source {
  public:
    virtual ~Source() = default;

    // Writes up to out.size() interleaved 32-bit float samples, whole frames only, and
    // returns how many were written. Runs on the thread that plays the chain: never blocks,
    // never throws. When fewer than out.size() samples come back, `status` says why.
    virtual std::size_t read(std::span<float> out, ReadStatus& status) noexcept = 0;

    // At least 1, fixed for the source's life.
    virtual std::uint16_t channels() const noexcept = 0;
    // Above 0, fixed for the source's life.
    virtual std::uint32_t sample_rate() const noexcept = 0;
    // Known length of the whole stream, when there is one.
    virtual std::optional<std::chrono::nanoseconds> total_length() const noexcept {
        return std::nullopt;
    }
    // Moves the read position (UI thread). The chain player guarantees that read() is not
    // running meanwhile. False when the source cannot seek or the seek failed.
    virtual bool seek(std::chrono::nanoseconds /*target*/) { return false; }
};

using SourcePtr = std::unique_ptr<Source>;

}  // namespace audio
