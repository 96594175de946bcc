#include "adts/aac.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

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
    return 4;
}

class FfAacDecoder final : public AacDecoder {
  public:
    util::Result<std::vector<Frame>> decode(const Packet& p) override {
        std::vector<Frame> out;
        if (av_new_packet(pkt_.get(), static_cast<int>(p.payload.size())) < 0) {
            return util::err(audio::ff::error_text(AVERROR(ENOMEM)));
        }
        if (!p.payload.empty()) std::memcpy(pkt_->data, p.payload.data(), p.payload.size());
        pkt_->pts = static_cast<std::int64_t>(p.ts);
        int rc = avcodec_send_packet(ctx_.get(), pkt_.get());
        av_packet_unref(pkt_.get());
        if (rc < 0 && rc != AVERROR(EAGAIN)) return util::err(audio::ff::error_text(rc));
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
        auto* asc = static_cast<std::uint8_t*>(av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!asc) return util::err(audio::ff::error_text(AVERROR(ENOMEM)));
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

util::Result<std::unique_ptr<AdtsSource>> AdtsSource::create(AdtsFormat format,
                                                             std::unique_ptr<AacDecoder> dec) {
    std::unique_ptr<AdtsSource> s(new AdtsSource(std::move(format), std::move(dec)));
    std::string last_error;
    for (;;) {
        auto pk = s->format_.next_packet();
        if (!pk) return util::err(fmt::format("ADTS : {}", pk.error()));
        auto frames = s->dec_->decode(*pk);
        if (!frames) {
            last_error = frames.error();
            if (++s->errors_ >= kMaxDecodeErrors) {
                return util::err(fmt::format("codec AAC : {}", last_error));
            }
            continue;
        }
        s->errors_ = 0;
        if (frames->empty()) continue;
        const Frame& f = frames->front();
        s->rate_ = f.rate > 0 ? f.rate : 44100;
        s->channels_ = f.channels > 0 ? f.channels : 2;
        for (auto& fr : *frames)
            s->queue_frame(fr);
        return s;
    }
}

void AdtsSource::queue_frame(Frame& f) {
    if (f.channels == 0 || f.samples.empty()) return;
    if (f.channels == channels_ && (f.rate == rate_ || f.rate == 0)) {
        queue_.insert(queue_.end(), f.samples.begin(), f.samples.end());
        return;
    }
    if (!swr_ || swr_rate_ != f.rate || swr_channels_ != f.channels) {
        SwrContext* s = nullptr;
        AVChannelLayout in{}, out{};
        av_channel_layout_default(&in, f.channels);
        av_channel_layout_default(&out, channels_);
        swr_alloc_set_opts2(&s, &out, AV_SAMPLE_FMT_FLT, static_cast<int>(rate_), &in,
                            AV_SAMPLE_FMT_FLT, static_cast<int>(f.rate ? f.rate : rate_), 0,
                            nullptr);
        av_channel_layout_uninit(&in);
        av_channel_layout_uninit(&out);
        if (!s || swr_init(s) < 0) {
            swr_free(&s);
            swr_.reset();
            return;
        }
        swr_.reset(s);
        swr_rate_ = f.rate;
        swr_channels_ = f.channels;
    }
    const int in_frames = static_cast<int>(f.samples.size() / f.channels);
    const int want = swr_get_out_samples(swr_.get(), in_frames);
    if (want <= 0) return;
    const std::size_t at = queue_.size();
    queue_.resize(at + static_cast<std::size_t>(want) * channels_);
    auto* dst = reinterpret_cast<std::uint8_t*>(queue_.data() + at);
    const auto* src = reinterpret_cast<const std::uint8_t*>(f.samples.data());
    const int n = swr_convert(swr_.get(), &dst, want, &src, in_frames);
    queue_.resize(at + static_cast<std::size_t>(std::max(n, 0)) * channels_);
}

bool AdtsSource::decode_more() {
    if (pos_ > 0) {
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(pos_));
        pos_ = 0;
    }
    while (queue_.empty()) {
        if (ended_) return false;
        auto pk = format_.next_packet();
        if (!pk) {
            ended_ = true;
            return false;
        }
        auto frames = dec_->decode(*pk);
        if (!frames) {
            if (++errors_ >= kMaxDecodeErrors) {
                ended_ = true;
                return false;
            }
            continue;
        }
        errors_ = 0;
        for (auto& f : *frames)
            queue_frame(f);
    }
    return true;
}

std::size_t AdtsSource::read(std::span<float> out, audio::ReadStatus& status) noexcept {
    const std::size_t want = out.size() - out.size() % channels_;
    std::size_t done = 0;
    status = audio::ReadStatus::Ok;
    try {
        while (done < want) {
            if (pos_ == queue_.size() && !decode_more()) {
                status = audio::ReadStatus::Ended;
                break;
            }
            const std::size_t n = std::min(want - done, queue_.size() - pos_);
            std::memcpy(out.data() + done, queue_.data() + pos_, n * sizeof(float));
            pos_ += n;
            done += n;
        }
    } catch (...) {
        status = audio::ReadStatus::Ended;
        ended_ = true;
    }
    return done;
}

}  // namespace adts
