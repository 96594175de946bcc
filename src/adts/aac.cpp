/*
 * Decodes AAC packets with libavcodec into interleaved float frames and keeps a ring buffer filled
 * from a feeder thread, so that the mixing thread only copies samples out. Packets go from the
 * reader through decode() to send(), which resamples where the format differs, and push() writes
 * the ring. The two threads share the ring through two growing sample counts: the feeder alone
 * advances written_, read() alone advances taken_. first_frames() consumes packets from the
 * reader, so its result has to be given to the source's constructor or that audio is not heard.
 */
#include "adts/aac.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "util/thread.h"
#include "util/thread_names.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

namespace adts {

namespace {

unsigned rate_index(std::uint32_t rate) {
    static constexpr std::uint32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                 22050, 16000, 12000, 11025, 8000,  7350};
    for (unsigned i = 0; i < 13; ++i) {
        if (kRates[i] == rate) return i;
    }
    // A rate outside the table falls back to index 4, 44100 Hz.
    return 4;
}

class FfAacDecoder final : public AacDecoder {
  public:
    util::Result<std::vector<Frame>> decode(const Packet& p) override {
        std::vector<Frame> out;
        // Copied because libavcodec may read past the end of the payload: av_new_packet adds the
        // zeroed padding it needs, which the vector does not have.
        if (av_new_packet(pkt_.get(), static_cast<int>(p.payload.size())) < 0) {
            return util::err(audio::ff::error_text(AVERROR(ENOMEM)));
        }
        // An empty vector may give a null pointer, which memcpy does not accept even for zero
        // bytes.
        if (!p.payload.empty()) std::memcpy(pkt_->data, p.payload.data(), p.payload.size());
        pkt_->pts = static_cast<std::int64_t>(p.ts);
        int rc = avcodec_send_packet(ctx_.get(), pkt_.get());
        av_packet_unref(pkt_.get());
        if (rc < 0 && rc != AVERROR(EAGAIN)) return util::err(audio::ff::error_text(rc));
        // Drains the decoder until it asks for more input, so that the next call finds room for
        // its packet; one packet may give no frame or several.
        for (;;) {
            rc = avcodec_receive_frame(ctx_.get(), frame_.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
            if (rc < 0) return util::err(audio::ff::error_text(rc));
            out.push_back(interleave(frame_.get()));
            av_frame_unref(frame_.get());
        }
        return out;
    }

    static util::Result<std::unique_ptr<AacDecoder>> open(const AdtsHeader& h) {
        auto d = std::make_unique<FfAacDecoder>();
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
        if (!codec) return util::err(audio::ff::error_text(AVERROR_DECODER_NOT_FOUND));
        d->ctx_.reset(avcodec_alloc_context3(codec));
        d->pkt_.reset(av_packet_alloc());
        d->frame_.reset(av_frame_alloc());
        if (!d->ctx_ || !d->pkt_ || !d->frame_) {
            return util::err(audio::ff::error_text(AVERROR(ENOMEM)));
        }
        // AudioSpecificConfig: object type 2 (LC), rate index, channel configuration.
        const unsigned sfi = rate_index(h.sample_rate);
        // The codec context frees its extradata itself, so the block must come from libavutil's
        // allocator, with zeroed padding behind the two bytes.
        auto* asc = static_cast<std::uint8_t*>(av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!asc) return util::err(audio::ff::error_text(AVERROR(ENOMEM)));
        // The rate index straddles both bytes. For 48000 Hz stereo, index 3: 0x10 | 1 = 0x11, then
        // 0x80 | 0x10 = 0x90.
        asc[0] = static_cast<std::uint8_t>((2u << 3) | (sfi >> 1));
        asc[1] = static_cast<std::uint8_t>(((sfi & 1u) << 7) | (h.channels << 3));
        d->ctx_->extradata = asc;
        d->ctx_->extradata_size = 2;
        d->ctx_->sample_rate = static_cast<int>(h.sample_rate);
        av_channel_layout_default(&d->ctx_->ch_layout, static_cast<int>(std::max(1u, h.channels)));
        const int rc = avcodec_open2(d->ctx_.get(), codec, nullptr);
        if (rc < 0) return util::err(audio::ff::error_text(rc));
        return std::unique_ptr<AacDecoder>(std::move(d));
    }

  private:
    // Takes rate and channels from the decoded frame, not from the header, since the decoder may
    // change both. Planar formats have one plane per channel; packed ones keep everything in plane
    // 0, where frame 3 of channel 1 in stereo is sample 7.
    static Frame interleave(const AVFrame* f) {
        Frame out;
        const int ch = f->ch_layout.nb_channels;
        out.rate = static_cast<std::uint32_t>(std::max(f->sample_rate, 0));
        out.channels = static_cast<std::uint16_t>(std::max(ch, 0));
        const auto n = static_cast<std::size_t>(std::max(f->nb_samples, 0));
        out.samples.resize(n * static_cast<std::size_t>(std::max(ch, 0)));
        const auto fmt = static_cast<AVSampleFormat>(f->format);
        for (int c = 0; c < ch; ++c) {
            for (std::size_t i = 0; i < n; ++i) {
                float v = 0.0f;
                switch (fmt) {
                    case AV_SAMPLE_FMT_FLTP:
                        v = reinterpret_cast<const float*>(f->extended_data[c])[i];
                        break;
                    case AV_SAMPLE_FMT_FLT:
                        v = reinterpret_cast<const float*>(f->extended_data[0])[i * ch + c];
                        break;
                    case AV_SAMPLE_FMT_S16P:
                        v = reinterpret_cast<const std::int16_t*>(f->extended_data[c])[i] /
                            32768.0f;
                        break;
                    case AV_SAMPLE_FMT_S16:
                        v = reinterpret_cast<const std::int16_t*>(f->extended_data[0])[i * ch + c] /
                            32768.0f;
                        break;
                    // Any other sample format becomes silence of the right length, not an error.
                    default:
                        break;
                }
                out.samples[i * static_cast<std::size_t>(ch) + static_cast<std::size_t>(c)] = v;
            }
        }
        return out;
    }

    audio::ff::CodecPtr ctx_;
    audio::ff::PacketPtr pkt_;
    audio::ff::FramePtr frame_;
};

}  // namespace

util::Result<std::unique_ptr<AacDecoder>> make_aac_decoder(const AdtsHeader& h) {
    return FfAacDecoder::open(h);
}

// Only failures in a row count towards the limit, while a read error ends the search at once.
util::Result<std::vector<Frame>> first_frames(AdtsFormat& reader, AacDecoder& dec) {
    int errors = 0;
    for (;;) {
        auto pk = reader.next_packet();
        if (!pk) return util::err(fmt::format("ADTS : {}", pk.error()));
        auto frames = dec.decode(*pk);
        if (!frames) {
            if (++errors >= kMaxDecodeErrors) {
                return util::err(fmt::format("codec AAC : {}", frames.error()));
            }
            continue;
        }
        // A packet that decodes to no audio also resets the count, as a decoder may hold back its
        // first output.
        errors = 0;
        // With empty frames gone, the front frame of a successful result has samples to go with
        // its rate and channel count.
        std::erase_if(*frames, [](const Frame& f) { return f.samples.empty(); });
        if (!frames->empty()) return std::move(frames.value());
    }
}

// A packet that fails to decode is skipped, but a read error is final. A result of
// kMaxDecodeErrors means the decoder was given up; a smaller one means the reader or `send` ended
// the loop.
int feed(AdtsFormat& reader, AacDecoder& dec, const std::function<bool(Frame&)>& send) {
    int errors = 0;
    for (;;) {
        auto pk = reader.next_packet();
        if (!pk) return errors;
        auto frames = dec.decode(*pk);
        if (!frames) {
            if (++errors >= kMaxDecodeErrors) return errors;
            continue;
        }
        errors = 0;
        for (auto& f : *frames) {
            if (!send(f)) return errors;
        }
    }
}

namespace {
// Decoded audio held ahead of the mixer, in seconds.
constexpr std::size_t kRingSecs = 2;
}  // namespace

AdtsSource::AdtsSource(AdtsFormat reader, std::unique_ptr<AacDecoder> dec, std::uint16_t channels,
                       std::uint32_t rate, std::vector<Frame> first)
    : reader_(std::move(reader)),
      dec_(std::move(dec)),
      channels_(std::max<std::uint16_t>(channels, 1)),
      rate_(rate > 0 ? rate : 44100),
      first_(std::move(first)) {
    // Counted in samples and always a multiple of the channel count: 44100 Hz stereo gives 176400.
    // The size is fixed before the thread starts, so both threads may use it without a lock.
    ring_.resize(std::max<std::size_t>(std::size_t{rate_} * channels_ * kRingSecs,
                                       std::size_t{4096} * channels_));
    try {
        thread_ = util::spawn(util::thread_name::kAdtsFeeder, [this] {
            for (auto& f : first_) {
                if (!send(f)) break;
            }
            first_.clear();
            // Skips feed() when the source is already being dropped, so that the destructor does
            // not wait on another stream read.
            if (!stop_.load(std::memory_order_acquire)) {
                feed(reader_, *dec_, [this](Frame& f) { return send(f); });
            }
            // Stored after the last write to the ring, so a reader that sees it also sees the
            // final written_.
            ended_.store(true, std::memory_order_release);
        });
    } catch (const std::system_error&) {
        ended_.store(true, std::memory_order_release);  // the source ends at its first read
    }
}

AdtsSource::~AdtsSource() {
    stop_.store(true, std::memory_order_release);
    if (thread_.joinable()) thread_.join();
}

std::size_t AdtsSource::buffered() const noexcept {
    return static_cast<std::size_t>(written_.load(std::memory_order_acquire) -
                                    taken_.load(std::memory_order_relaxed));
}

// The counts never wrap to the ring's size; only the index does. With 8 slots, w = 10 and t = 4,
// six samples wait, room is 2, and slots 2 and 3 are written.
bool AdtsSource::push(std::span<const float> samples) {
    const std::size_t cap = ring_.size();
    while (!samples.empty()) {
        if (stop_.load(std::memory_order_acquire)) return false;
        const std::uint64_t w = written_.load(std::memory_order_relaxed);
        // Pairs with the release in read(): a slot is reused only once the reader has finished
        // copying it.
        const std::uint64_t t = taken_.load(std::memory_order_acquire);
        std::size_t room = cap - static_cast<std::size_t>(w - t);
        room -= room % channels_;
        if (room == 0) {
            // read() wakes nobody, so the feeder polls, and sees stop_ again after each nap.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        const std::size_t n = std::min(room, samples.size());
        for (std::size_t i = 0; i < n; ++i)
            ring_[(w + i) % cap] = samples[i];
        written_.store(w + n, std::memory_order_release);
        samples = samples.subspan(n);
    }
    return true;
}

bool AdtsSource::send(Frame& f) {
    if (f.channels == 0 || f.samples.empty()) return !stop_.load(std::memory_order_acquire);
    if (f.channels == channels_ && (f.rate == rate_ || f.rate == 0)) return push(f.samples);
    // The resampler carries filter history from frame to frame, so it is kept until the input
    // format changes.
    if (!swr_ || swr_rate_ != f.rate || swr_channels_ != f.channels) {
        SwrContext* sc = nullptr;
        AVChannelLayout in{}, out{};
        av_channel_layout_default(&in, f.channels);
        av_channel_layout_default(&out, channels_);
        swr_alloc_set_opts2(&sc, &out, AV_SAMPLE_FMT_FLT, static_cast<int>(rate_), &in,
                            AV_SAMPLE_FMT_FLT, static_cast<int>(f.rate ? f.rate : rate_), 0,
                            nullptr);
        av_channel_layout_uninit(&in);
        av_channel_layout_uninit(&out);
        if (!sc || swr_init(sc) < 0) {
            swr_free(&sc);
            // Left empty so that the next frame needing conversion tries to build it again.
            swr_.reset();
            return !stop_.load(std::memory_order_acquire);  // this frame is lost
        }
        swr_.reset(sc);
        swr_rate_ = f.rate;
        swr_channels_ = f.channels;
    }
    const int in_frames = static_cast<int>(f.samples.size() / f.channels);
    // An upper bound that includes samples held inside the resampler; the count swr_convert
    // returns is what gets pushed.
    const int want = swr_get_out_samples(swr_.get(), in_frames);
    if (want <= 0) return !stop_.load(std::memory_order_acquire);
    converted_.resize(static_cast<std::size_t>(want) * channels_);
    auto* dst = reinterpret_cast<std::uint8_t*>(converted_.data());
    const auto* src = reinterpret_cast<const std::uint8_t*>(f.samples.data());
    const int n = swr_convert(swr_.get(), &dst, want, &src, in_frames);
    return push(std::span<const float>(converted_)
                    .first(static_cast<std::size_t>(std::max(n, 0)) * channels_));
}

std::size_t AdtsSource::read(std::span<float> out, audio::ReadStatus& status) noexcept {
    // Whether the feeder ended is read before the count, so no sample is missed.
    const bool ended = ended_.load(std::memory_order_acquire);
    const std::uint64_t w = written_.load(std::memory_order_acquire);
    const std::uint64_t t = taken_.load(std::memory_order_relaxed);
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(w - t, out.size()));
    // Only whole frames leave the ring, so channels cannot swap places after a short read.
    n -= n % channels_;
    const std::size_t cap = ring_.size();
    for (std::size_t i = 0; i < n; ++i)
        out[i] = ring_[(t + i) % cap];
    taken_.store(t + n, std::memory_order_release);
    // Ok means `out` was filled as far as whole frames allow. A short read still returns its
    // samples: with 100 left after the feeder ended and room for 512, it gives 100 with Ended;
    // before the end, the same read gives NotReady.
    if (n == out.size() - out.size() % channels_ && n > 0) {
        status = audio::ReadStatus::Ok;
    } else {
        status = ended && t + n == w ? audio::ReadStatus::Ended : audio::ReadStatus::NotReady;
    }
    return n;
}

}  // namespace adts
