#pragma once
// What the player sends to a null sink of the test PulseAudio daemon, heard on its monitor.

#include "e2e/private_sink.h"

namespace test {

// What the sink plays during about 0.6 s: RMS level and zero-crossing frequency.
struct Heard {
    double rms = 0;
    double hz = 0;
    // At least 0.1 s was captured: under load parec can start too late to hear anything, and
    // such a look tells nothing, silence included.
    bool heard = false;
    bool silent() const { return heard && rms < 1e-4; }
};
Heard listen(const PrivateSink& sink);

}  // namespace test
