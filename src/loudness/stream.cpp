// Streams a file's audio through FFmpeg into the loudness meter, one decoded frame at a time:
// no decoded file is ever held whole, so a file of any length is measured in bounded memory.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "loudness/meter.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

namespace loudness {

namespace {

// Audio containers only: no playlists, images or network demuxers.
constexpr const char* kAudioDemuxers =
    "mp3,flac,ogg,wav,w64,mov,aac,asf,matroska,aiff,wv,ape,caf,ac3,eac3,dts,tta,mpc,mpc8,au,amr";
constexpr int kIoBuffer = 65536;

struct MemReader {
    std::span<const uint8_t> bytes;
    int64_t pos = 0;
};

int mem_read(void* opaque, uint8_t* buf, int size) {
    auto* r = static_cast<MemReader*>(opaque);
    auto len = static_cast<int64_t>(r->bytes.size());
    if (r->pos >= len || size <= 0) return AVERROR_EOF;
    auto n = static_cast<int>(std::min<int64_t>(size, len - r->pos));
    std::memcpy(buf, r->bytes.data() + r->pos, static_cast<size_t>(n));
    r->pos += n;
    return n;
}

int64_t mem_seek(void* opaque, int64_t offset, int whence) {
    auto* r = static_cast<MemReader*>(opaque);
    auto len = static_cast<int64_t>(r->bytes.size());
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE) return len;
    int64_t base = whence == SEEK_SET   ? 0
                   : whence == SEEK_CUR ? r->pos
                   : whence == SEEK_END ? len
                                        : -1;
    if (base < 0) return AVERROR(EINVAL);
    if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) return AVERROR(EINVAL);
    r->pos = base + offset;
    return r->pos;
}

struct Avio {
    AVIOContext* ctx = nullptr;
    ~Avio() {
        if (ctx) av_freep(&ctx->buffer);
        avio_context_free(&ctx);
    }
};

struct Input {
    AVFormatContext* ctx = nullptr;
    ~Input() { avformat_close_input(&ctx); }
};

struct Decoder {
    AVCodecContext* ctx = nullptr;
    ~Decoder() { avcodec_free_context(&ctx); }
};

struct Packet {
    AVPacket* p = av_packet_alloc();
    ~Packet() { av_packet_free(&p); }
};

struct Frame {
    AVFrame* f = av_frame_alloc();
    ~Frame() { av_frame_free(&f); }
};

template <typename T, typename Conv>
void interleave_planar(const AVFrame* f, int have, uint32_t ch, size_t n, float* out, Conv conv) {
    for (uint32_t c = 0; c < ch; ++c) {
        if (static_cast<int>(c) >= have) {
            for (size_t i = 0; i < n; ++i)
                out[i * ch + c] = 0.0f;
            continue;
        }
        auto* src = reinterpret_cast<const T*>(f->extended_data[c]);
        for (size_t i = 0; i < n; ++i)
            out[i * ch + c] = conv(src[i]);
    }
}

template <typename T, typename Conv>
void convert_packed(const AVFrame* f, int have, uint32_t ch, size_t n, float* out, Conv conv) {
    auto* src = reinterpret_cast<const T*>(f->data[0]);
    auto stride = static_cast<size_t>(have);
    for (size_t i = 0; i < n; ++i) {
        for (uint32_t c = 0; c < ch; ++c) {
            out[i * ch + c] = static_cast<int>(c) < have ? conv(src[i * stride + c]) : 0.0f;
        }
    }
}

// Feeds one decoded frame to the meter (made from the first frame). A frame with another
// channel count has its missing channels filled with silence and extra ones dropped; a
// change of rate is measured at the first rate.
class Feeder {
  public:
    bool feed(const AVFrame* f) {
        int have = std::max(f->ch_layout.nb_channels, 1);
        if (!meter_) {
            uint32_t rate = f->sample_rate > 0 ? static_cast<uint32_t>(f->sample_rate) : 1;
            meter_ = Meter::create(static_cast<uint32_t>(have), rate);
            if (!meter_) return false;
        }
        uint32_t ch = meter_->channels();
        auto n = static_cast<size_t>(std::max(f->nb_samples, 0));
        if (n == 0) return true;
        auto fmt = static_cast<AVSampleFormat>(f->format);
        if (fmt == AV_SAMPLE_FMT_FLT && static_cast<uint32_t>(have) == ch) {
            return meter_->add(reinterpret_cast<const float*>(f->data[0]), n);
        }
        buf_.resize(n * ch);
        float* out = buf_.data();
        auto s16 = [](int16_t v) { return static_cast<float>(v) * (1.0f / 32768.0f); };
        auto s32 = [](int32_t v) {
            return static_cast<float>(static_cast<double>(v) / 2147483648.0);
        };
        auto s64 = [](int64_t v) {
            return static_cast<float>(static_cast<double>(v) / 9223372036854775808.0);
        };
        auto u8 = [](uint8_t v) { return (static_cast<float>(v) - 128.0f) * (1.0f / 128.0f); };
        auto flt = [](float v) { return v; };
        auto dbl = [](double v) { return static_cast<float>(v); };
        switch (fmt) {
            case AV_SAMPLE_FMT_FLTP:
                interleave_planar<float>(f, have, ch, n, out, flt);
                break;
            case AV_SAMPLE_FMT_S16P:
                interleave_planar<int16_t>(f, have, ch, n, out, s16);
                break;
            case AV_SAMPLE_FMT_S32P:
                interleave_planar<int32_t>(f, have, ch, n, out, s32);
                break;
            case AV_SAMPLE_FMT_DBLP:
                interleave_planar<double>(f, have, ch, n, out, dbl);
                break;
            case AV_SAMPLE_FMT_U8P:
                interleave_planar<uint8_t>(f, have, ch, n, out, u8);
                break;
            case AV_SAMPLE_FMT_S64P:
                interleave_planar<int64_t>(f, have, ch, n, out, s64);
                break;
            case AV_SAMPLE_FMT_FLT:
                convert_packed<float>(f, have, ch, n, out, flt);
                break;
            case AV_SAMPLE_FMT_S16:
                convert_packed<int16_t>(f, have, ch, n, out, s16);
                break;
            case AV_SAMPLE_FMT_S32:
                convert_packed<int32_t>(f, have, ch, n, out, s32);
                break;
            case AV_SAMPLE_FMT_DBL:
                convert_packed<double>(f, have, ch, n, out, dbl);
                break;
            case AV_SAMPLE_FMT_U8:
                convert_packed<uint8_t>(f, have, ch, n, out, u8);
                break;
            case AV_SAMPLE_FMT_S64:
                convert_packed<int64_t>(f, have, ch, n, out, s64);
                break;
            default:
                return true;  // unknown layout: the frame is skipped
        }
        return meter_->add(out, n);
    }

    std::optional<Loudness> finish() { return meter_ ? meter_->finish() : std::nullopt; }

  private:
    std::unique_ptr<Meter> meter_;
    std::vector<float> buf_;
};

// Sends every decoded frame of the decoder to the feeder; false when the meter fails.
bool drain(AVCodecContext* dec, AVFrame* frame, Feeder& feeder) {
    while (avcodec_receive_frame(dec, frame) == 0) {
        bool ok = feeder.feed(frame);
        av_frame_unref(frame);
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::optional<Loudness> measure_stream(const StreamSource& src) {
    MemReader reader{src.bytes, 0};
    Avio avio;
    Input in;
    in.ctx = avformat_alloc_context();
    if (!in.ctx) return std::nullopt;
    std::string url;
    if (src.path) {
        url = "file:" + src.path->string();
    } else {
        auto* buf = static_cast<unsigned char*>(av_malloc(kIoBuffer));
        if (!buf) return std::nullopt;
        avio.ctx = avio_alloc_context(buf, kIoBuffer, 0, &reader, mem_read, nullptr, mem_seek);
        if (!avio.ctx) {
            av_free(buf);
            return std::nullopt;
        }
        in.ctx->pb = avio.ctx;
        in.ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
    }
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "format_whitelist", kAudioDemuxers, 0);
    if (src.path) av_dict_set(&opts, "protocol_whitelist", "file", 0);
    int rc = avformat_open_input(&in.ctx, src.path ? url.c_str() : nullptr, nullptr, &opts);
    av_dict_free(&opts);
    if (rc < 0) return std::nullopt;  // the context was freed by the failed open
    if (avformat_find_stream_info(in.ctx, nullptr) < 0) return std::nullopt;
    const AVCodec* codec = nullptr;
    int index = av_find_best_stream(in.ctx, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (index < 0 || !codec) return std::nullopt;
    Decoder dec;
    dec.ctx = avcodec_alloc_context3(codec);
    if (!dec.ctx) return std::nullopt;
    if (avcodec_parameters_to_context(dec.ctx, in.ctx->streams[index]->codecpar) < 0) {
        return std::nullopt;
    }
    dec.ctx->thread_count = 1;
    if (avcodec_open2(dec.ctx, codec, nullptr) < 0) return std::nullopt;

    Packet pkt;
    Frame frame;
    if (!pkt.p || !frame.f) return std::nullopt;
    Feeder feeder;
    while (av_read_frame(in.ctx, pkt.p) >= 0) {
        bool mine = pkt.p->stream_index == index;
        // A packet that does not decode is skipped.
        if (mine && avcodec_send_packet(dec.ctx, pkt.p) == 0) {
            if (!drain(dec.ctx, frame.f, feeder)) return std::nullopt;
        }
        av_packet_unref(pkt.p);
    }
    if (avcodec_send_packet(dec.ctx, nullptr) == 0 && !drain(dec.ctx, frame.f, feeder)) {
        return std::nullopt;
    }
    return feeder.finish();
}

}  // namespace loudness
