#include "e2e/sound.h"

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "support.h"

namespace test {
namespace {

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
        s.pop_back();
    return s;
}

}  // namespace

PrivateSink::PrivateSink() : name_("kavri_e2e_" + std::to_string(getpid())) {
    std::string out;
    if (run({"pactl", "load-module", "module-null-sink", "sink_name=" + name_, "format=float32le",
             "rate=48000", "channels=2", "sink_properties=device.description=" + description()},
            &out) == 0)
        module_ = trim(out);
}

PrivateSink::~PrivateSink() {
    if (!module_.empty()) run({"pactl", "unload-module", module_});
}

std::string PrivateSink::description() const {
    return "KavriE2E" + std::to_string(getpid());
}

Heard listen(const PrivateSink& sink) {
    std::string raw;
    run({"timeout", "0.6", "parec", "--device=" + sink.monitor(), "--format=float32le",
         "--channels=1", "--rate=48000", "--raw", "--latency-msec=20"},
        &raw);
    const size_t n = raw.size() / sizeof(float);
    Heard h;
    if (n < 4800) return h;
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
    h.hz = double(crossings) / 2.0 / (double(n - skip) / 48000.0);
    return h;
}

}  // namespace test
