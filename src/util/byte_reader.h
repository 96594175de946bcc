#pragma once
// A blocking byte reader: the interface of the chain that carries a radio stream from the
// network to its decoder (queue reader, ICY stripper, recorder tee, peeking reader).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "util/result.h"

namespace util {

// What every live stream answers to a seek.
inline constexpr const char* kNotSeekable = "flux live non seekable";

class ByteReader {
  public:
    virtual ~ByteReader() = default;
    // Reads up to buf.size() bytes into buf and returns the count; 0 means the end of the
    // stream. May block until bytes arrive.
    virtual Result<std::size_t> read(std::span<std::uint8_t> buf) = 0;
    // Live streams cannot seek.
    virtual Result<std::uint64_t> seek(std::int64_t /*pos*/) { return err(kNotSeekable); }
};

using ByteReaderPtr = std::unique_ptr<ByteReader>;

}  // namespace util
