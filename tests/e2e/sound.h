#pragma once
// What the player sends to the private PulseAudio daemon of the tests: a null sink of the
// test's own and what its monitor hears.

#include <string>

namespace test {

// A null sink of this test's own, so that other tests playing at the same time are not heard;
// unloaded with the object.
class PrivateSink {
  public:
    PrivateSink();
    ~PrivateSink();
    PrivateSink(const PrivateSink&) = delete;
    PrivateSink& operator=(const PrivateSink&) = delete;
    bool ok() const { return !module_.empty(); }
    std::string description() const;
    std::string monitor() const { return name_ + ".monitor"; }

  private:
    std::string name_;
    std::string module_;
};

// What the sink plays during about 0.6 s: RMS level and zero-crossing frequency.
struct Heard {
    double rms = 0;
    double hz = 0;
};
Heard listen(const PrivateSink& sink);

}  // namespace test
