#pragma once
// The EBU R128 meter fed in chunks of interleaved float frames, and the decoding loop that
// streams a file's audio into it. Private to the loudness module.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "loudness.h"

namespace loudness {

class Meter {
  public:
    // None when the meter cannot be made for that layout (0 or too many channels, a rate
    // outside what the meter accepts).
    static std::unique_ptr<Meter> create(uint32_t channels, uint32_t rate);
    ~Meter();
    Meter(const Meter&) = delete;
    Meter& operator=(const Meter&) = delete;

    // Interleaved frames of `channels()` samples each. False when the meter fails.
    bool add(const float* interleaved, size_t frames);
    // Integrated loudness and highest true peak; none for silence or too little audio.
    std::optional<Loudness> finish();

    uint32_t channels() const { return channels_; }
    uint32_t rate() const { return rate_; }

  private:
    Meter() = default;
    struct State;
    std::unique_ptr<State> st_;
    uint32_t channels_ = 0;
    uint32_t rate_ = 0;
};

// Source of the encoded bytes for the decoding loop.
struct StreamSource {
    const std::filesystem::path* path = nullptr;
    std::span<const uint8_t> bytes;
};

// Decodes the source frame by frame into a meter made from the first decoded frame.
std::optional<Loudness> measure_stream(const StreamSource& src);

}  // namespace loudness
