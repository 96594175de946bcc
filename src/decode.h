#pragma once
// The exact length of an MP3 file held in memory (and of other containers whose packets carry
// durations).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "util/result.h"

namespace decode {

using Duration = std::chrono::nanoseconds;

// Length of an MP3 file from its Xing/Info frame count, else the sum of the packet
// durations (which also measures FLAC, Ogg, WAV… whose bytes hold a frame sync pattern),
// else an estimate from the first frame's bit rate. Never an error: none when unknown.
std::optional<Duration> mp3_duration(std::span<const std::uint8_t> bytes);
// Length from the Xing/Info tag of the MPEG Layer III frame whose header starts at `offset`.
std::optional<Duration> xing_duration(std::span<const std::uint8_t> bytes, std::size_t offset);
// The ID3v2 skip and frame search of mp3_duration followed by xing_duration alone.
std::optional<Duration> mp3_duration_header(std::span<const std::uint8_t> bytes);
// The same over a file too large to hold, reading only its head: the ID3v2 header, then the
// first 64 KiB from where the audio starts (the frame is searched there).
std::optional<Duration> mp3_duration_header_fd(int fd);

}  // namespace decode
