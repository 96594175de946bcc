#pragma once
// What the player sends to a null sink of the test PulseAudio daemon, heard on its monitor.

#include "e2e/private_sink.h"

namespace test {

// What the sink plays during about 0.6 s: RMS level and zero-crossing frequency.
struct Heard {
    double rms = 0;
    double hz = 0;
};
Heard listen(const PrivateSink& sink);

}  // namespace test
