/*
 * Adds one audio source to a shared 48 kHz stereo mix. mix_into() asks render() for blocks in
 * conv_; render() reads source frames into scratch_ and either copies them, doubling mono, or
 * passes them through a Resampler. append() and seek() build converters and buffers before taking
 * the lock and then swap them in, which keeps the locked section short. State read without the
 * lock lives in atomics, and append() stores has_source_ last so that a thread which sees it also
 * sees the other values.
 */
#include "audio/chain_player.h"

#include <xmmintrin.h>
#include <pmmintrin.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace audio {

// These modes live in a per-thread control register, so each mixing thread has to call this
// itself. Signals fading towards zero can otherwise reach denormal floats, which many x86
// processors handle far more slowly.
void flush_denormals() noexcept {
    _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
    _MM_SET_DENORMALS_ZERO_MODE(_MM_DENORMALS_ZERO_ON);
}

void raise_priority() noexcept {
    sched_param param{};
    param.sched_priority = 10;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

// Converts interleaved float frames of any rate and channel count to 48 kHz stereo. Mono is
// copied to both sides at full level (no −3 dB pan law); wider layouts use the standard
// downmix. Built and warmed up on the UI thread so that converting allocates nothing.
class Resampler {
  public:
    // swr_ stays null when allocation or swr_init() fails; ok() is then false and the converter
    // must not be used.
    Resampler(std::uint32_t in_rate, std::uint16_t in_ch) {
        AVChannelLayout in_layout{}, out_layout{};
        av_channel_layout_default(&in_layout, in_ch);
        av_channel_layout_default(&out_layout, kMixChannels);
        swr_alloc_set_opts2(&swr_, &out_layout, AV_SAMPLE_FMT_FLT, kMixRate, &in_layout,
                            AV_SAMPLE_FMT_FLT, static_cast<int>(in_rate), 0, nullptr);
        av_channel_layout_uninit(&in_layout);
        av_channel_layout_uninit(&out_layout);
        if (!swr_) return;
        if (in_ch == 1) {
            // One weight for each output side: the single input feeds left and right at 1.0. The
            // matrix must be set before swr_init(), which prepares the mixing from it.
            const double matrix[2] = {1.0, 1.0};
            swr_set_matrix(swr_, matrix, 1);
        }
        if (swr_init(swr_) < 0) {
            swr_free(&swr_);
            return;
        }
        // Warm-up: grow the internal buffers to their working size now.
        std::vector<float> zeros(ChainPlayer::kMaxFrames * in_ch, 0.0f);
        std::vector<float> sink(ChainPlayer::kMaxFrames * 4 * kMixChannels);
        // Room for 256 output frames against 4,096 input frames leaves the surplus inside the
        // converter, which makes its buffer grow; the loop below then takes that surplus out
        // again.
        convert(zeros.data(), ChainPlayer::kMaxFrames, sink.data(), 256);
        while (drain(sink.data(), ChainPlayer::kMaxFrames * 4) > 0) {
        }
    }
    ~Resampler() { swr_free(&swr_); }
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    bool ok() const { return swr_ != nullptr; }

    std::size_t convert(const float* in, std::size_t in_frames, float* out,
                        std::size_t out_frames) noexcept {
        const auto* in_ptr = reinterpret_cast<const std::uint8_t*>(in);
        auto* out_ptr = reinterpret_cast<std::uint8_t*>(out);
        int n = swr_convert(swr_, &out_ptr, static_cast<int>(out_frames), &in_ptr,
                            static_cast<int>(in_frames));
        // An error counts as no output, so callers handle it like a converter that has nothing
        // ready.
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    // Output already buffered inside the converter, without flushing its filter.
    std::size_t drain(float* out, std::size_t out_frames) noexcept {
        // A non-null pointer with a count of 0 asks for buffered output; a null input would start
        // the end-of-stream flush, as flush() does.
        static const float none = 0.0f;
        return convert(&none, 0, out, out_frames);
    }
    // The filter's tail at the end of the stream.
    std::size_t flush(float* out, std::size_t out_frames) noexcept {
        auto* out_ptr = reinterpret_cast<std::uint8_t*>(out);
        int n = swr_convert(swr_, &out_ptr, static_cast<int>(out_frames), nullptr, 0);
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }

  private:
    SwrContext* swr_ = nullptr;
};

ChainPlayer::ChainPlayer() = default;
ChainPlayer::~ChainPlayer() = default;

void ChainPlayer::append(SourcePtr source) {
    std::unique_ptr<Resampler> rs;
    std::uint16_t ch = 2;
    std::uint32_t rate = kMixRate;
    if (source) {
        // Both values are raised to at least 1, since render() divides by the channel count and
        // position() by the rate.
        ch = std::max<std::uint16_t>(source->channels(), 1);
        rate = std::max<std::uint32_t>(source->sample_rate(), 1);
        // Mono and stereo at 48,000 Hz need no converter; render() copies them directly.
        if (rate != kMixRate || ch > 2) {
            rs = std::make_unique<Resampler>(rate, ch);
            // With no working converter the source is dropped, the slot stays without one and
            // empty() returns true.
            if (!rs->ok()) source.reset();
        }
    }
    std::vector<float> scratch(kMaxFrames * ch);
    std::vector<float> conv(kMaxFrames * kMixChannels);
    // These take the previous converter and source and outlive the lock's scope, so their
    // destructors run after the mutex is released. The swapped-out buffers are freed then too.
    std::unique_ptr<Resampler> old_rs;
    SourcePtr old;
    {
        std::lock_guard lock(mutex_);
        old = std::move(source_);
        old_rs = std::move(resampler_);
        source_ = std::move(source);
        resampler_ = std::move(rs);
        scratch_.swap(scratch);
        conv_.swap(conv);
        src_channels_ = ch;
        rate_.store(rate, std::memory_order_relaxed);
        base_ns_.store(0, std::memory_order_relaxed);
        frames_.store(0, std::memory_order_relaxed);
        ended_.store(false, std::memory_order_relaxed);
        // The release store pairs with the acquire loads in empty() and mix_into(), which
        // publishes the relaxed stores above it.
        has_source_.store(source_ != nullptr, std::memory_order_release);
    }
}

bool ChainPlayer::empty() const noexcept {
    return !has_source_.load(std::memory_order_acquire) ||
           stopped_.load(std::memory_order_relaxed) || ended_.load(std::memory_order_acquire);
}

std::chrono::nanoseconds ChainPlayer::position() const noexcept {
    const std::uint64_t frames = frames_.load(std::memory_order_relaxed);
    const std::uint32_t rate = rate_.load(std::memory_order_relaxed);
    // For example, 66,150 frames at 44,100 Hz add 1,500,000,000 ns to the base. Floating point is
    // used because frames times a billion would overflow 64 bits past about 18 billion frames.
    const auto extra = static_cast<std::int64_t>(static_cast<long double>(frames) *
                                                 1'000'000'000.0L / static_cast<long double>(rate));
    return std::chrono::nanoseconds(base_ns_.load(std::memory_order_relaxed) + extra);
}

bool ChainPlayer::seek(std::chrono::nanoseconds target) {
    // A fresh converter drops the samples of the old position still inside the old one.
    // Only the UI thread changes resampler_, so it may look at it without the lock.
    std::unique_ptr<Resampler> fresh;
    if (resampler_) fresh = std::make_unique<Resampler>(rate_.load(), src_channels_);
    {
        std::lock_guard lock(mutex_);
        if (!source_) return false;
        // A refused seek leaves the position, the converter and ended_ as they were.
        if (!source_->seek(target)) return false;
        base_ns_.store(target.count(), std::memory_order_relaxed);
        frames_.store(0, std::memory_order_relaxed);
        ended_.store(false, std::memory_order_release);
        // The old converter moves into fresh and is destroyed after the lock is released.
        if (fresh && fresh->ok()) resampler_.swap(fresh);
    }
    return true;
}

// Returns floats, not frames, and may return fewer than asked. frames_ counts source frames as
// they are taken, so position() includes those still inside the converter.
std::size_t ChainPlayer::render(std::span<float> out) noexcept {
    const std::size_t ch = src_channels_;
    const std::size_t need = out.size() / kMixChannels;
    std::size_t produced = 0;
    ReadStatus st = ReadStatus::Ok;
    if (!resampler_) {
        while (produced < need) {
            const std::size_t want = std::min(need - produced, kMaxFrames);
            const std::size_t got = source_->read(std::span(scratch_).first(want * ch), st) / ch;
            frames_.fetch_add(got, std::memory_order_relaxed);
            float* dst = out.data() + produced * kMixChannels;
            if (ch == 1) {
                for (std::size_t i = 0; i < got; ++i)
                    dst[2 * i] = dst[2 * i + 1] = scratch_[i];
            } else {
                std::memcpy(dst, scratch_.data(), got * kMixChannels * sizeof(float));
            }
            produced += got;
            // A short read means the source has nothing more for now or has ended; st tells which.
            if (got < want) break;
        }
    } else {
        // Output that did not fit in the previous block comes first, because it precedes anything
        // read now.
        produced = resampler_->drain(out.data(), need);
        while (produced < need && st == ReadStatus::Ok) {
            const std::size_t rate = rate_.load(std::memory_order_relaxed);
            // Source frames needed for the remaining output, rounded up, plus one. For 1,024
            // output frames at 44,100 Hz: 940.8 rounds up to 941, so 942 are requested.
            std::size_t want = ((need - produced) * rate + kMixRate - 1) / kMixRate + 1;
            want = std::min(want, kMaxFrames);
            const std::size_t got = source_->read(std::span(scratch_).first(want * ch), st) / ch;
            frames_.fetch_add(got, std::memory_order_relaxed);
            produced += resampler_->convert(scratch_.data(), got,
                                            out.data() + produced * kMixChannels, need - produced);
            // A source that is merely behind would make this loop spin, so the block ends short
            // instead.
            if (got == 0 && st == ReadStatus::Ok) break;
        }
        if (st == ReadStatus::Ended && produced < need) {
            produced += resampler_->flush(out.data() + produced * kMixChannels, need - produced);
        }
    }
    // A block filled to the brim does not end the chain even if the source has ended: the
    // converter may still hold output, and the next call collects it.
    if (st == ReadStatus::Ended && produced < need) ended_.store(true, std::memory_order_release);
    return produced * kMixChannels;
}

bool ChainPlayer::mix_into(std::span<float> out) noexcept {
    if (stopped_.load(std::memory_order_relaxed) || paused_.load(std::memory_order_relaxed) ||
        ended_.load(std::memory_order_relaxed) || !has_source_.load(std::memory_order_acquire)) {
        return false;
    }
    // Busy: the UI is seeking or replacing the source; this block is silent.
    std::unique_lock lock(mutex_, std::try_to_lock);
    // True although nothing was added: the chain is still playing and only misses this block.
    if (!lock.owns_lock()) return true;
    if (!source_) return false;
    const float vol = volume_.load(std::memory_order_relaxed);
    std::size_t done = 0;
    while (done < out.size()) {
        // conv_ holds 8,192 floats, so a request for 20,000 is rendered as 8,192, 8,192 and 3,616.
        const std::size_t chunk = std::min(out.size() - done, conv_.size());
        const std::size_t n = render(std::span(conv_).first(chunk));
        for (std::size_t i = 0; i < n; ++i)
            out[done + i] += conv_[i] * vol;
        done += chunk;
        if (n < chunk) break;
    }
    return true;
}

}  // namespace audio
