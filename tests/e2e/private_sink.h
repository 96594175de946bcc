#pragma once
// A null sink of the test's own on the test PulseAudio daemon, so that other tests playing at
// the same time are not heard; unloaded with the object.

#include <unistd.h>

#include <string>

#include "support.h"

namespace test {

class PrivateSink {
  public:
    PrivateSink() : name_("kavri_e2e_" + std::to_string(getpid())) {
        std::string out;
        if (run({"pactl", "load-module", "module-null-sink", "sink_name=" + name_,
                 "format=float32le", "rate=48000", "channels=2",
                 "sink_properties=device.description=" + description()},
                &out) == 0) {
            while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' '))
                out.pop_back();
            module_ = out;
        }
    }
    ~PrivateSink() {
        if (!module_.empty()) run({"pactl", "unload-module", module_});
    }
    PrivateSink(const PrivateSink&) = delete;
    PrivateSink& operator=(const PrivateSink&) = delete;
    bool ok() const { return !module_.empty(); }
    const std::string& name() const { return name_; }
    std::string description() const { return "KavriE2E" + std::to_string(getpid()); }
    std::string monitor() const { return name_ + ".monitor"; }

  private:
    std::string name_;
    std::string module_;
};

}  // namespace test
