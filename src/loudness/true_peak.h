#pragma once
// True peak per channel (ITU-R BS.1770 annex 2): the largest absolute value of the signal
// oversampled 4× below 96 kHz, 2× below 192 kHz, and the sample peak above. The
// interpolation filter is libebur128's (49-tap Hann-windowed sinc split into polyphase
// branches), so the values match its true-peak mode. Private to the loudness module.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace loudness {

class TruePeak {
  public:
    TruePeak(uint32_t channels, uint32_t rate);
    // Interleaved frames.
    void add(const float* interleaved, size_t frames);
    // The larger of the channel's true peak and its sample peak.
    double peak(uint32_t channel) const;

  private:
    struct Tap {
        int back;  // how many input samples back
        float coeff;
    };
    void run_channel(uint32_t c, size_t n);

    uint32_t channels_;
    std::vector<std::vector<Tap>> phases_;
    int history_ = 0;                     // samples kept from the previous block
    std::vector<std::vector<float>> in_;  // per channel: history, then the block
    std::vector<float> acc_;
    std::vector<float> true_peak_;
    std::vector<float> sample_peak_;
};

}  // namespace loudness
