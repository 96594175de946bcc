#pragma once
// Radio test fixtures: tones encoded as a station would send them, and a helper that pulls
// a stream source like the mixer does and measures the tone's frequency.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "audio/source.h"
#include "support.h"

namespace test {

inline std::string tone_stream(const std::string& name, int freq,
                               const std::vector<std::string>& codec, int secs = 20) {
    std::vector<std::string> args = {
        "-f",  "lavfi",
        "-i",  "sine=frequency=" + std::to_string(freq) + ":duration=" + std::to_string(secs),
        "-ac", "2",
        "-ar", "44100"};
    args.insert(args.end(), codec.begin(), codec.end());
    return read_file(fixture(name, args));
}

inline std::string mp3_tone(int freq = 440, int secs = 20) {
    return tone_stream("radio_" + std::to_string(freq) + "_" + std::to_string(secs) + ".mp3", freq,
                       {"-c:a", "libmp3lame", "-b:a", "128k", "-f", "mp3"}, secs);
}
inline std::string aac_tone(int freq = 660, int secs = 20) {
    return tone_stream("radio_" + std::to_string(freq) + "_" + std::to_string(secs) + ".aac", freq,
                       {"-c:a", "aac", "-b:a", "96k", "-f", "adts"}, secs);
}
inline std::string ogg_tone(int freq = 880, int secs = 20) {
    return tone_stream("radio_" + std::to_string(freq) + "_" + std::to_string(secs) + ".ogg", freq,
                       {"-c:a", "libvorbis", "-q:a", "3", "-f", "ogg"}, secs);
}
inline std::string mp2_tone() {
    return tone_stream("radio_500.mp2", 500, {"-c:a", "mp2", "-b:a", "128k", "-f", "mp2"}, 4);
}

// Pulls `secs` seconds of samples from a non-blocking source (waiting while it is not
// ready), at most `timeout` of wall time.
inline std::vector<float> pull(audio::Source& s, double secs,
                               std::chrono::seconds timeout = std::chrono::seconds(20)) {
    const std::size_t want = static_cast<std::size_t>(secs * s.sample_rate()) * s.channels();
    std::vector<float> out, buf(2048 * s.channels());
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (out.size() < want && std::chrono::steady_clock::now() < until) {
        audio::ReadStatus st;
        const std::size_t n = s.read(buf, st);
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(n));
        if (st == audio::ReadStatus::Ended) break;
        if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return out;
}

// The tone's frequency on channel 0 from upward zero crossings; 0 for silence.
inline double tone_hz(const std::vector<float>& s, unsigned channels, unsigned rate) {
    std::size_t crossings = 0;
    double peak = 0;
    for (std::size_t i = channels; i < s.size(); i += channels) {
        peak = std::max(peak, static_cast<double>(std::abs(s[i])));
        if (s[i - channels] < 0 && s[i] >= 0) ++crossings;
    }
    if (peak < 0.05) return 0;
    return crossings * static_cast<double>(rate) / (s.size() / channels);
}

}  // namespace test
