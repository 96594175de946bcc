#pragma once
// The messages radio tasks send to the UI thread, on one unbounded channel drained by the
// work step. The ids let the UI thread drop answers it no longer waits for.

#include <cstdint>
#include <variant>
#include <vector>

#include "radio/directory.h"
#include "radio/stream.h"
#include "util/result.h"

namespace radio {

struct CountriesEvent {
    std::uint64_t id;
    util::Result<std::vector<Country>> result;
};

struct SearchEvent {
    std::uint64_t generation;
    util::Result<std::vector<Station>> result;
};

struct StreamEvent {
    std::uint64_t id;  // the playlist entry's track id
    util::Result<OpenedStream> result;
};

using RadioEvent = std::variant<CountriesEvent, SearchEvent, StreamEvent>;

// Bytes to buffer for a station: max(128 × kbit/s, 65,536) per second (128 kbit/s when the
// bitrate is unknown or 0) × the whole seconds of max(secs, 1) (NaN counts as 1), capped
// at 32 MiB.
std::uint64_t prefetch_bytes(std::optional<std::uint32_t> kbps, float secs);

}  // namespace radio
