// Whole-file decoding to planar 32-bit floats in memory, for the benchmarks that compare a
// whole decode with FFmpeg's own command line or that need a decoded track as their input.
// The player itself never holds a decoded file whole.
#include "whole_decode.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include <sys/mman.h>

#include <fmt/format.h>

#include "audio/ffmpeg.h"
#include "dlog.h"

extern "C" {
#include <libavutil/mathematics.h>
#include <libavutil/samplefmt.h>
}

namespace bench {

namespace {

// Huge pages for a large buffer that is about to be written: on virtual machines a
// first-touch fault costs tens of microseconds per 4 KiB page, more than decoding the
// samples that fill it.
void advise_huge_pages(void* p, std::size_t bytes) noexcept {
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    auto begin = reinterpret_cast<std::uintptr_t>(p);
    auto end = begin + bytes;
    begin = (begin + kHuge - 1) & ~(kHuge - 1);
    end &= ~(kHuge - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

std::vector<float> zeroed_buffer(std::size_t count) {
    std::vector<float> v;
    v.reserve(count);
    advise_huge_pages(v.data(), count * sizeof(float));
    v.resize(count);
    return v;
}

// The whole decoded signal in its final planar layout: one buffer holding `cap_` frames
// per channel, channel after channel. Each decoded frame is written once, straight to its
// place; the channels are closed up at the end. Sized from the container's length, grown
// by half when that was short.
class PlanarBuffer {
  public:
    PlanarBuffer(std::size_t channels, std::size_t frames_hint)
        : channels_(channels),
          cap_(std::max<std::size_t>(frames_hint, 1)),
          buf_(zeroed_buffer(channels_ * cap_)) {}

    std::size_t channels() const { return channels_; }
    std::size_t frames() const { return len_; }
    // Makes room for `n` more frames in every channel.
    void reserve_more(std::size_t n) {
        if (len_ + n <= cap_) return;
        const std::size_t cap = std::max(len_ + n, cap_ + cap_ / 2);
        auto grown = zeroed_buffer(channels_ * cap);
        for (std::size_t c = 0; c < channels_; ++c) {
            std::memcpy(grown.data() + c * cap, buf_.data() + c * cap_, len_ * sizeof(float));
        }
        buf_ = std::move(grown);
        cap_ = cap;
    }
    // Where channel `c`'s next frame goes (room made by reserve_more).
    float* tail(std::size_t c) { return buf_.data() + c * cap_ + len_; }
    void commit(std::size_t n) { len_ += n; }

    std::vector<float> finish() && {
        for (std::size_t c = 1; c < channels_; ++c) {
            std::memmove(buf_.data() + c * len_, buf_.data() + c * cap_, len_ * sizeof(float));
        }
        const std::size_t size = channels_ * len_;
        buf_.resize(size);
        // A length far above the truth (a damaged header) must not stay allocated.
        if (buf_.capacity() - size > size / 8 + (std::size_t{1} << 16)) {
            std::vector<float> exact;
            exact.reserve(size);
            advise_huge_pages(exact.data(), size * sizeof(float));
            exact.assign(buf_.begin(), buf_.end());
            return exact;
        }
        return std::move(buf_);
    }

  private:
    std::size_t channels_;
    std::size_t cap_;
    std::vector<float> buf_;
    std::size_t len_ = 0;
};

// W is the arithmetic type: float where it is exact (every integer format up to 32 bits
// times a power of two rounds once either way), double for the wider formats.
template <typename T, typename W>
void convert_into(const std::uint8_t* base, std::size_t first, std::size_t stride, std::size_t n,
                  float* out, W scale, W offset) {
    const T* p = reinterpret_cast<const T*>(base) + first;
    if (stride == 1) {
        for (std::size_t i = 0; i < n; ++i)
            out[i] = static_cast<float>((static_cast<W>(p[i]) - offset) * scale);
    } else {
        for (std::size_t i = 0; i < n; ++i)
            out[i] = static_cast<float>((static_cast<W>(p[i * stride]) - offset) * scale);
    }
}

// Appends one decoded buffer in place. A buffer with fewer channels than the first one
// gets silence in the missing channels; extra channels are ignored.
void append_frame(const AVFrame* f, PlanarBuffer& out) {
    const auto fmt = static_cast<AVSampleFormat>(f->format);
    const bool planar = av_sample_fmt_is_planar(fmt);
    const AVSampleFormat packed = av_get_packed_sample_fmt(fmt);
    const auto nch = static_cast<std::size_t>(std::max(f->ch_layout.nb_channels, 0));
    const auto n = static_cast<std::size_t>(std::max(f->nb_samples, 0));
    out.reserve_more(n);
    for (std::size_t c = 0; c < out.channels(); ++c) {
        float* dst = out.tail(c);
        if (c >= nch) {
            std::fill(dst, dst + n, 0.0f);
            continue;
        }
        const std::uint8_t* base = planar ? f->extended_data[c] : f->extended_data[0];
        const std::size_t first = planar ? 0 : c;
        const std::size_t stride = planar ? 1 : nch;
        switch (packed) {
            case AV_SAMPLE_FMT_U8:
                convert_into<std::uint8_t, float>(base, first, stride, n, dst, 1.0f / 128, 128);
                break;
            case AV_SAMPLE_FMT_S16:
                convert_into<std::int16_t, float>(base, first, stride, n, dst, 1.0f / 32768, 0);
                break;
            case AV_SAMPLE_FMT_S32:
                convert_into<std::int32_t, float>(base, first, stride, n, dst, 1.0f / 2147483648.0f,
                                                  0);
                break;
            case AV_SAMPLE_FMT_S64:
                convert_into<std::int64_t, double>(base, first, stride, n, dst,
                                                   1.0 / 9223372036854775808.0, 0);
                break;
            case AV_SAMPLE_FMT_FLT:
                if (stride == 1) {
                    std::memcpy(dst, base, n * sizeof(float));
                } else {
                    convert_into<float, float>(base, first, stride, n, dst, 1.0f, 0);
                }
                break;
            case AV_SAMPLE_FMT_DBL:
                convert_into<double, double>(base, first, stride, n, dst, 1.0, 0);
                break;
            default:
                std::fill(dst, dst + n, 0.0f);
                break;
        }
    }
    out.commit(n);
}

// Frames per channel to make room for up front: the container's length (exact for FLAC,
// WAV and tagged MP3) plus a margin, more when it is only a bit-rate estimate. Bounded by
// what the bytes plausibly hold (lossy codecs at their lowest rates stay under 16 frames
// per byte), so a damaged header cannot commit gigabytes; rarer files grow as they decode.
std::size_t expected_frames(const AVFormatContext* fmt, const AVStream* st, std::size_t bytes) {
    const int rate = st->codecpar->sample_rate;
    std::int64_t frames = 0;
    if (rate > 0 && st->duration != AV_NOPTS_VALUE && st->duration > 0) {
        frames = av_rescale_q(st->duration, st->time_base, AVRational{1, rate});
    } else if (rate > 0 && fmt->duration != AV_NOPTS_VALUE && fmt->duration > 0) {
        frames = av_rescale(fmt->duration, rate, AV_TIME_BASE);
    }
    auto expect = static_cast<std::size_t>(std::max<std::int64_t>(frames, 0));
    if (fmt->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) expect += expect / 8;
    expect += 8192;
    constexpr std::size_t kMaxFramesPerByte = 16;
    return std::min(expect, bytes * kMaxFramesPerByte + (std::size_t{1} << 16));
}

}  // namespace

util::Result<Decoded> decode_whole(std::vector<std::uint8_t> bytes) {
    auto in = audio::ff::Input::open_view(std::span<const std::uint8_t>(bytes));
    if (!in) return util::err(fmt::format("conteneur non reconnu : {}", in.error()));
    AVFormatContext* fmt = in->fmt();
    const AVCodec* codec = nullptr;
    const int idx = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (idx < 0 && idx != AVERROR_DECODER_NOT_FOUND) return util::err("aucune piste audio");
    AVStream* st = fmt->streams[idx < 0 ? 0 : idx];
    if (!codec) {
        return util::err(
            fmt::format("codec non supporté : {}", avcodec_get_name(st->codecpar->codec_id)));
    }
    audio::ff::CodecPtr cc(avcodec_alloc_context3(codec));
    if (!cc) return util::err(fmt::format("codec non supporté : {}", "ENOMEM"));
    int rc = avcodec_parameters_to_context(cc.get(), st->codecpar);
    // The MPEG audio decoder would otherwise report the stream-wide rate on its first frame
    // instead of that frame's own.
    const AVCodecID id = st->codecpar->codec_id;
    if (id == AV_CODEC_ID_MP1 || id == AV_CODEC_ID_MP2 || id == AV_CODEC_ID_MP3)
        cc->sample_rate = 0;
    if (rc >= 0) rc = avcodec_open2(cc.get(), codec, nullptr);
    if (rc < 0) return util::err(fmt::format("codec non supporté : {}", audio::ff::error_text(rc)));

    audio::ff::PacketPtr pkt(av_packet_alloc());
    audio::ff::FramePtr frame(av_frame_alloc());
    if (!pkt || !frame) return util::err("aucune donnée audio décodée");
    const std::size_t expect = expected_frames(fmt, st, bytes.size());
    std::optional<PlanarBuffer> out;
    std::uint32_t first_rate = 0, cur_rate = 0;
    std::size_t decoded = 0, transitions = 0, before_first = 0;

    auto take_frames = [&] {
        while (avcodec_receive_frame(cc.get(), frame.get()) >= 0) {
            const std::uint32_t r = frame->sample_rate > 0 ? frame->sample_rate : 1;
            if (decoded == 0) {
                const int nch = std::max(frame->ch_layout.nb_channels, 1);
                out.emplace(static_cast<std::size_t>(nch), expect);
                first_rate = cur_rate = r;
            } else if (r != cur_rate) {
                if (transitions == 0) before_first = decoded;
                ++transitions;
                cur_rate = r;
            }
            ++decoded;
            append_frame(frame.get(), *out);
            av_frame_unref(frame.get());
        }
    };
    // Any read error ends the file like its normal end.
    while (av_read_frame(fmt, pkt.get()) >= 0) {
        if (pkt->stream_index == idx && avcodec_send_packet(cc.get(), pkt.get()) >= 0) {
            take_frames();
        }
        av_packet_unref(pkt.get());
    }
    avcodec_send_packet(cc.get(), nullptr);
    take_frames();

    if (transitions > 0) {
        dlog::eprintln(fmt::format(
            "[Kavri][decode] TAUX CHANGEANT : {} transition(s), 1ère au frame {}/{}, taux "
            "initial={}, taux final={} — la piste sera jouée au taux initial",
            transitions, before_first, decoded, first_rate, cur_rate));
    }
    if (decoded == 0 || out->frames() == 0) return util::err("aucune donnée audio décodée");
    Decoded result;
    result.channels = out->channels();
    result.rate = first_rate;
    result.samples = std::move(*out).finish();
    return result;
}

}  // namespace bench
