#pragma once
// The six-band equaliser: RBJ cookbook biquads in Direct Form I, single precision, one
// filter state per channel.
//
// The UI changes gains and the on/off setting through an eq::EqControl shared with every
// chain stage (eq::EqSource). Each stage owns its coefficients (for its own chain's rate)
// and its filter state, and picks up a change at the start of its next block, so the audio
// thread never waits on the UI.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "audio/source.h"

namespace eq {

inline constexpr std::size_t kBands = 6;
inline constexpr float kMaxGainDb = 12.0f;

enum class Kind : std::uint8_t { LowShelf = 0, Peaking = 1, HighShelf = 2 };

struct BandSpec {
    Kind kind;
    float freq;
    float q;
};
inline constexpr std::array<BandSpec, kBands> kBandTable{{
    {Kind::LowShelf, 60.0f, 0.707f},
    {Kind::Peaking, 250.0f, 1.0f},
    {Kind::Peaking, 800.0f, 1.0f},
    {Kind::Peaking, 2500.0f, 1.0f},
    {Kind::Peaking, 6500.0f, 1.0f},
    {Kind::HighShelf, 16000.0f, 0.707f},
}};

// Clamps to [-12, +12] dB; a gain that is not a number counts as 0 dB.
float clamp_gain(float db);

struct BiquadState {
    float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
};

class Biquad {
  public:
    Biquad(Kind kind, float freq, float q, float gain_db, std::uint32_t rate);
    void compute();
    void set_gain(float gain_db) {
        gain_ = clamp_gain(gain_db);
        compute();
    }

    float gain() const { return gain_; }
    // The frequency actually used: the band's, limited to 0.49 × rate.
    float effective_freq() const;
    std::array<float, 5> coeffs() const { return {b0_, b1_, b2_, a1_, a2_}; }

    float run(BiquadState& s, float x) const {
        // The input's own term last: the sample passes each band in one multiply and one add,
        // so the six bands of one frame overlap with the next frame's.
        const float past = b1_ * s.x1 + b2_ * s.x2 - a2_ * s.y2 - a1_ * s.y1;
        const float y = b0_ * x + past;
        s.x2 = s.x1;
        s.x1 = x;
        s.y2 = s.y1;
        s.y1 = y;
        return y;
    }

  private:
    Kind kind_;
    float freq_;
    float q_;
    float gain_;
    std::uint32_t rate_;
    float b0_ = 1, b1_ = 0, b2_ = 0, a1_ = 0, a2_ = 0;
};

// One equaliser for one chain: six bands and one filter state per channel per band.
class Eq {
  public:
    Eq(std::uint16_t channels, std::uint32_t rate) : Eq({}, channels, rate) {}
    // Missing gains are 0 dB; each is clamped.
    Eq(std::span<const float> gains, std::uint16_t channels, std::uint32_t rate);

    void set_gain_db(std::size_t band, float db);  // recomputes and clears that band's state
    void set_all(std::span<const float> gains);
    void set_enabled(bool on);  // clears every state when the setting changes
    bool enabled() const { return enabled_; }
    std::array<float, kBands> gains() const;
    const Biquad& band(std::size_t i) const { return bands_[i]; }
    std::uint16_t channels() const { return channels_; }
    void clear_state();
    void clear_band(std::size_t band);

    // Filters one sample of channel `ch` (channels past the last use the last state).
    float process(std::size_t ch, float x);
    // Filters interleaved whole frames in place.
    void process_block(std::span<float> samples);

  private:
    void process_stereo(std::span<float> samples);  // whole frames of two channels

    std::vector<Biquad> bands_;
    std::uint16_t channels_;
    bool enabled_ = true;
    // state_[ch * kBands + band]
    std::vector<BiquadState> state_;
};

// The settings shared between the UI thread (writer) and the chain stages (readers). Every
// field is atomic; a reader notices a change through the version.
class EqControl {
  public:
    explicit EqControl(std::span<const float> gains = {}, bool enabled = true);

    void set_gain_db(std::size_t band, float db);  // an index past the bands is ignored
    void set_all(std::span<const float> gains);
    void set_enabled(bool on);
    std::array<float, kBands> gains() const;
    bool enabled() const { return enabled_.load(std::memory_order_relaxed); }
    std::uint64_t version() const { return version_.load(std::memory_order_acquire); }
    // Bumped each time a band is set, even to the same value: its state must be cleared.
    std::uint32_t band_generation(std::size_t band) const {
        return band_gen_[band].load(std::memory_order_acquire);
    }
    float gain_db(std::size_t band) const { return gains_[band].load(std::memory_order_relaxed); }

  private:
    std::array<std::atomic<float>, kBands> gains_;
    std::array<std::atomic<std::uint32_t>, kBands> band_gen_;
    std::atomic<bool> enabled_;
    std::atomic<std::uint64_t> version_{0};
};

// The chain stage: filters its inner source with its own Eq, following an EqControl.
class EqSource final : public audio::Source {
  public:
    // `channels` overrides the inner's channel count when not 0 (a capture stream reporting 0
    // channels is counted as 2 by its caller).
    EqSource(audio::SourcePtr inner, std::shared_ptr<const EqControl> control,
             std::uint16_t channels = 0);

    std::size_t read(std::span<float> out, audio::ReadStatus& status) noexcept override;
    std::uint16_t channels() const noexcept override { return inner_->channels(); }
    std::uint32_t sample_rate() const noexcept override { return inner_->sample_rate(); }
    std::optional<std::chrono::nanoseconds> total_length() const noexcept override {
        return inner_->total_length();
    }
    bool seek(std::chrono::nanoseconds target) override;

    const Eq& equaliser() const { return eq_; }

  private:
    void sync() noexcept;

    audio::SourcePtr inner_;
    std::shared_ptr<const EqControl> control_;
    Eq eq_;
    std::uint64_t seen_version_ = ~std::uint64_t{0};
    std::array<std::uint32_t, kBands> seen_gen_{};
};

}  // namespace eq
