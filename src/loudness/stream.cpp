// Streams a file's audio through FFmpeg into the loudness meter, one decoded frame at a time:
// no decoded file is ever held whole, so a file of any length is measured in bounded memory.
// Files and bytes are opened as playback opens them (the same containers, nothing nested).

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "audio/ffmpeg.h"
#include "util/fs.h"
#include "loudness/meter.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace loudness {

namespace {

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

// The file opened for reading; none for anything but a regular file (a FIFO or a device
// named like a song would block the measuring thread or never end).
util::Result<audio::ff::Input> open_file(const std::filesystem::path& path) {
    auto file = util::open_regular(path);
    if (!file) return util::err(file.error());
    return audio::ff::Input::open_fd(file->fd.release());
}

}  // namespace

std::optional<Loudness> measure_stream(const StreamSource& src) {
    auto in = src.path ? open_file(*src.path) : audio::ff::Input::open_view(src.bytes);
    if (!in) return std::nullopt;
    AVFormatContext* fc = in->fmt();
    auto audio = audio::ff::open_audio_stream(fc);
    if (!audio) return std::nullopt;
    const int index = audio->index;
    AVCodecContext* dec = audio->codec.get();

    audio::ff::PacketPtr pkt(av_packet_alloc());
    audio::ff::FramePtr frame(av_frame_alloc());
    if (!pkt || !frame) return std::nullopt;
    Feeder feeder;
    while (av_read_frame(fc, pkt.get()) >= 0) {
        bool mine = pkt->stream_index == index;
        // A packet that does not decode is skipped.
        if (mine && avcodec_send_packet(dec, pkt.get()) == 0) {
            if (!drain(dec, frame.get(), feeder)) return std::nullopt;
        }
        av_packet_unref(pkt.get());
    }
    if (avcodec_send_packet(dec, nullptr) == 0 && !drain(dec, frame.get(), feeder))
        return std::nullopt;
    return feeder.finish();
}

}  // namespace loudness
