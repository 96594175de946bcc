// EBU R128 metering: gated integrated loudness from libebur128, and the per-channel true
// peak from the same 4× (2× from 96 kHz) polyphase interpolator libebur128 uses, computed
// here on blocks of one channel so the compiler can vectorise it (libebur128's own
// sample-by-sample loop costs several times the decoding).

#include "loudness/meter.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "loudness/true_peak.h"

namespace loudness {

// State holds two meters that see the same interleaved chunks: libebur128 for the gated loudness
// and TruePeak for the peaks. Meter::create builds both, add feeds both, and finish joins their
// results. measure drives that sequence from planar samples, while measure_file and measure_bytes
// only describe a source and leave the work to measure_stream.
struct Meter::State {
    ebur128_state* st = nullptr;
    std::unique_ptr<TruePeak> tp;
    ~State() {
        if (st) ebur128_destroy(&st);
    }
};

std::unique_ptr<Meter> Meter::create(uint32_t channels, uint32_t rate) {
    auto st = std::make_unique<State>();
    // Only integrated loudness is requested, so the library does no peak work of its own.
    st->st = ebur128_init(channels, rate, EBUR128_MODE_I);
    if (!st->st) return nullptr;
    st->tp = std::make_unique<TruePeak>(channels, rate);
    std::unique_ptr<Meter> m(new Meter());
    m->st_ = std::move(st);
    m->channels_ = channels;
    m->rate_ = rate;
    return m;
}

// Defaulted here because deleting the unique_ptr needs the complete State, which the header only
// declares.
Meter::~Meter() = default;

bool Meter::add(const float* interleaved, size_t frames) {
    // The library goes first, so a chunk it rejects never reaches the peak meter.
    if (ebur128_add_frames_float(st_->st, interleaved, frames) != EBUR128_SUCCESS) return false;
    st_->tp->add(interleaved, frames);
    return true;
}

std::optional<Loudness> Meter::finish() {
    double integrated = 0;
    if (ebur128_loudness_global(st_->st, &integrated) != EBUR128_SUCCESS) return std::nullopt;
    // libebur128 reports success with minus infinity when no block passes the gate, so silence
    // ends here.
    if (std::isinf(integrated) || std::isnan(integrated)) return std::nullopt;
    double peak = 0;
    bool any = false;
    for (uint32_t c = 0; c < channels_; ++c) {
        double tp = st_->tp->peak(c);
        if (std::isnan(tp)) continue;
        peak = any ? std::max(peak, tp) : tp;
        any = true;
    }
    return Loudness{integrated, any ? peak : 0.0};
}

std::optional<Loudness> measure(std::span<const float> samples, uint32_t channels, uint32_t rate) {
    // Zero is raised to 1 because the frame count below divides by channels.
    channels = std::max<uint32_t>(channels, 1);
    rate = std::max<uint32_t>(rate, 1);
    if (samples.size() < channels) return std::nullopt;
    // A remainder is dropped: 10 samples over 3 channels make 3 frames, and the last sample is
    // ignored.
    size_t frames = samples.size() / channels;
    auto meter = Meter::create(channels, rate);
    if (!meter) return std::nullopt;
    constexpr size_t kChunk = 4096;
    std::vector<float> buf(kChunk * channels);
    for (size_t at = 0; at < frames; at += kChunk) {
        size_t n = std::min(kChunk, frames - at);
        for (uint32_t c = 0; c < channels; ++c) {
            // With 2 channels of 10000 frames, the second chunk of channel 1 starts at 10000 +
            // 4096 = 14096, and its samples land in the odd slots of buf.
            const float* src = samples.data() + c * frames + at;
            for (size_t i = 0; i < n; ++i)
                buf[i * channels + c] = src[i];
        }
        if (!meter->add(buf.data(), n)) return std::nullopt;
    }
    return meter->finish();
}

std::optional<Loudness> measure_file(const std::filesystem::path& path) {
    StreamSource src;
    src.path = &path;
    return measure_stream(src);
}

std::optional<Loudness> measure_bytes(std::span<const uint8_t> bytes) {
    StreamSource src;
    // path stays null, which is what makes measure_stream read the bytes instead of opening a
    // file.
    src.bytes = bytes;
    return measure_stream(src);
}

}  // namespace loudness
