#pragma once
// Whole-file services over bytes held in memory: decoding to 32-bit floats (for loudness
// measurement, on worker threads only) and the exact length of an MP3 file (and of other
// containers whose packets carry durations).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "util/result.h"

namespace decode {

using Duration = std::chrono::nanoseconds;

struct Decoded {
    // Planar: every sample of channel 0, then of channel 1, …; each channel the same count.
    std::vector<float> samples;
    std::size_t channels = 1;
    std::uint32_t rate = 1;
};

// Decodes the whole file. Errors: "conteneur non reconnu : {}", "aucune piste audio",
// "codec non supporté : {}", "aucune donnée audio décodée". A rate change inside the file
// writes one line to the error stream; the samples stay at the first rate.
util::Result<Decoded> decode(std::vector<std::uint8_t> bytes);

// Length of an MP3 file from its Xing/Info frame count, else the sum of the packet
// durations (which also measures FLAC, Ogg, WAV… whose bytes hold a frame sync pattern),
// else an estimate from the first frame's bit rate. Never an error: none when unknown.
std::optional<Duration> mp3_duration(std::span<const std::uint8_t> bytes);
// Length from the Xing/Info tag of the MPEG Layer III frame whose header starts at `offset`.
std::optional<Duration> xing_duration(std::span<const std::uint8_t> bytes, std::size_t offset);
// The ID3v2 skip and frame search of mp3_duration followed by xing_duration alone.
std::optional<Duration> mp3_duration_header(std::span<const std::uint8_t> bytes);

// Linear-interpolation resampling of one channel to ⌊count × target ÷ source⌋ samples.
std::vector<float> resample_channel(std::span<const float> samples, std::uint32_t source,
                                    std::uint32_t target);

struct Analysis {
    std::size_t full_scale = 0;  // samples with |x| ≥ 1
    float peak = 0.0f;           // largest |x|
    std::size_t big_steps = 0;   // sample-to-sample steps above 1
    std::size_t mid_steps = 0;   // steps above 0.5 up to 1
    float max_step = 0.0f;
};
// Statistics over planar channel blocks (steps are taken within each channel).
Analysis analyze(std::span<const float> samples, std::size_t channels);

}  // namespace decode
