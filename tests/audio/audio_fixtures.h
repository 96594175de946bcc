#pragma once
// Audio fixtures shared by the engine tests: a seeded noise reference and its encodings.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support.h"

namespace test {

// 6 s of seeded white noise, 44.1 kHz stereo, 16-bit WAV: the reference signal.
inline std::filesystem::path noise_wav() {
    return fixture(
        "noise6.wav",
        {"-f", "lavfi", "-i", "anoisesrc=d=6:c=white:r=44100:a=0.4:seed=7,aformat=s16:44100:stereo",
         "-ac", "2"});
}

// The reference encoded with `codec_args` into `name`.
inline std::filesystem::path noise_as(const std::string& name,
                                      const std::vector<std::string>& codec_args) {
    std::vector<std::string> args = {"-i", noise_wav().string()};
    args.insert(args.end(), codec_args.begin(), codec_args.end());
    return fixture(name, args);
}

inline std::vector<std::uint8_t> bytes_of(const std::filesystem::path& p) {
    const std::string s = read_file(p);
    return {s.begin(), s.end()};
}

// The reference as interleaved floats.
inline std::vector<float> noise_samples() {
    const auto b = bytes_of(noise_wav());
    // Canonical 44-byte header written by ffmpeg? Find the "data" chunk to be safe.
    std::size_t pos = 12;
    while (pos + 8 <= b.size()) {
        const std::uint32_t len =
            b[pos + 4] | (b[pos + 5] << 8) | (b[pos + 6] << 16) | (std::uint32_t(b[pos + 7]) << 24);
        if (std::string(b.begin() + pos, b.begin() + pos + 4) == "data") {
            std::vector<float> out(len / 2);
            for (std::size_t i = 0; i < out.size(); ++i) {
                const auto v =
                    static_cast<std::int16_t>(b[pos + 8 + 2 * i] | (b[pos + 9 + 2 * i] << 8));
                out[i] = v / 32768.0f;
            }
            return out;
        }
        pos += 8 + len + (len & 1);
    }
    return {};
}

}  // namespace test
