/*
 * Captures a short mono recording from the sink's monitor, then measures level and pitch in one
 * pass over its last three quarters.
 */
#include "e2e/sound.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "support.h"

namespace test {
Heard listen(const PrivateSink& sink) {
    std::string raw;
    // parec records until stopped, so timeout ends it and the exit status is not checked.
    run({"timeout", "0.6", "parec", "--device=" + sink.monitor(), "--format=float32le",
         "--channels=1", "--rate=48000", "--raw", "--latency-msec=20"},
        &raw);
    const size_t n = raw.size() / sizeof(float);
    Heard h;
    if (n < 4800) return h;
    h.heard = true;
    std::vector<float> v(n);
    std::memcpy(v.data(), raw.data(), n * sizeof(float));
    // The first samples may predate the change being listened for.
    const size_t skip = n / 4;
    double sum = 0;
    size_t crossings = 0;
    for (size_t k = skip; k < n; ++k) {
        sum += double(v[k]) * v[k];
        if (k > skip && (v[k - 1] < 0) != (v[k] < 0)) ++crossings;
    }
    h.rms = std::sqrt(sum / double(n - skip));
    // A sine crosses zero twice per cycle: 396 crossings in 21600 samples (0.45 s) give 440 Hz.
    h.hz = double(crossings) / 2.0 / (double(n - skip) / 48000.0);
    return h;
}

}  // namespace test
