#pragma once
// Whole-file decoding for the benchmarks (whole_decode.cpp).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "util/result.h"

namespace bench {

struct Decoded {
    // Planar: every sample of channel 0, then of channel 1, …; each channel the same count.
    std::vector<float> samples;
    std::size_t channels = 1;
    std::uint32_t rate = 1;
};

// Decodes the whole file. Errors: "conteneur non reconnu : {}", "aucune piste audio",
// "codec non supporté : {}", "aucune donnée audio décodée". A rate change inside the file
// writes one line to the error stream; the samples stay at the first rate.
util::Result<Decoded> decode_whole(std::vector<std::uint8_t> bytes);

}  // namespace bench
