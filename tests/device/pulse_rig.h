#pragma once
// Helpers for tests against the private PulseAudio daemon: modules loaded for one test, a
// tone played into a sink, and a recording of a source, all in-process.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <numbers>
#include <string>
#include <vector>

#include "device/capture.h"
#include "device/pulse.h"
#include "support.h"

namespace test {

inline bool have_pulse() {
    const char* s = std::getenv("PULSE_SERVER");
    return s && *s;
}

// A module loaded for the lifetime of the object.
class Module {
  public:
    explicit Module(std::vector<std::string> args) {
        std::vector<std::string> argv = {"pactl", "load-module"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        if (run(argv, &out) == 0) index_ = std::stoi(out);
    }
    ~Module() { unload(); }
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    bool ok() const { return index_ >= 0; }
    void unload() {
        if (index_ >= 0) run({"pactl", "unload-module", std::to_string(index_)});
        index_ = -1;
    }

  private:
    int index_ = -1;
};

// A null sink with its description, 48 kHz stereo float.
inline std::vector<std::string> null_sink(const std::string& name, const std::string& desc,
                                          int rate = 48000, int channels = 2) {
    return {"module-null-sink",
            "sink_name=" + name,
            "format=float32le",
            "rate=" + std::to_string(rate),
            "channels=" + std::to_string(channels),
            "norewinds=1",
            "sink_properties=device.description=" + desc};
}

// Plays a sine into a sink (its server name) until destroyed.
class Tone {
  public:
    Tone(const std::string& sink, double freq, float amp) {
        auto s = device::OutputStream::open(sink, [this, freq, amp](std::span<float> out) {
            for (std::size_t i = 0; i < out.size() / 2; ++i, ++n_) {
                const float x =
                    amp * static_cast<float>(std::sin(2 * std::numbers::pi * freq * n_ / 48000.0));
                out[2 * i] = out[2 * i + 1] = x;
            }
            return out.size();
        });
        if (s) stream_ = std::move(s.value());
    }
    bool ok() const { return stream_ != nullptr; }

  private:
    std::uint64_t n_ = 0;
    std::unique_ptr<device::OutputStream> stream_;
};

// Records a source (its server name) at 48 kHz stereo until destroyed.
class Recording {
  public:
    explicit Recording(const std::string& source, int channels = 2) {
        auto s = device::CaptureStream::open(
            source, 48000, static_cast<std::uint8_t>(channels),
            [this](std::span<const float> x) {
                std::lock_guard lock(mu_);
                samples_.insert(samples_.end(), x.begin(), x.end());
            },
            [](const std::string&) {});
        if (s) stream_ = std::move(s.value());
    }
    bool ok() const { return stream_ != nullptr; }
    std::vector<float> take() {
        std::lock_guard lock(mu_);
        return std::exchange(samples_, {});
    }

  private:
    std::mutex mu_;
    std::vector<float> samples_;
    std::unique_ptr<device::CaptureStream> stream_;
};

// Amplitude of `freq` in channel 0 of interleaved stereo at `rate` over the last `secs`.
inline double tone_level(const std::vector<float>& s, double freq, double secs = 0.5,
                         double rate = 48000, int ch = 2) {
    const std::size_t n = std::min(s.size() / ch, static_cast<std::size_t>(secs * rate));
    if (n == 0) return 0;
    const std::size_t at = s.size() / ch - n;
    const double w = 2 * std::numbers::pi * freq / rate, c = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double s0 = s[ch * (at + i)] + c * s1 - s2;
        s2 = s1, s1 = s0;
    }
    return 2 * std::sqrt(std::max(s1 * s1 + s2 * s2 - c * s1 * s2, 0.0)) / static_cast<double>(n);
}

// Waits up to `limit` for `cond`.
template <typename F>
bool wait_for(F cond, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

}  // namespace test
