/*
 * Turns a container's audio stream into interleaved floats at a rate and channel count fixed when
 * it is opened. read() copies from queue_ and, once that is used up, calls decode_more(), which
 * moves packets from the demuxer to the codec and passes decoded frames to queue_frame() for
 * conversion. seek() restarts decoding a little before the target and sets skip_until_, which
 * makes queue_frame() discard samples up to the exact position. The flags flushing_ and ended_
 * hold the end of the stream until a seek clears them.
 */
#include "audio/decoder.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
}

namespace audio {

namespace {

// Decoding restarts this many samples before a seek target so that codecs with a bit
// reservoir or pre-roll (MP3, Opus, AAC) produce the target sample correctly.
constexpr std::int64_t kPreRollSamples = 4608;
// Frames per channel allocated when the stream is opened, 69,632 in all, so queue_frame() grows
// the queue only when a single conversion could exceed that.
constexpr std::size_t kQueueFrames = 65536 + 4096;

}  // namespace

Decoder::Decoder(ff::Input input) : input_(std::move(input)) {}
Decoder::~Decoder() = default;

util::Result<std::unique_ptr<Decoder>> Decoder::open_memory(
    std::shared_ptr<const std::vector<std::uint8_t>> bytes) {
    auto in = ff::Input::open_memory(std::move(bytes));
    if (!in) return util::err(fmt::format("conteneur non reconnu : {}", in.error()));
    return init(std::move(in.value()), true);
}

util::Result<std::unique_ptr<Decoder>> Decoder::open_fd(int fd) {
    auto in = ff::Input::open_fd(fd);
    if (!in) return util::err(fmt::format("conteneur non reconnu : {}", in.error()));
    return init(std::move(in.value()), true);
}

util::Result<std::unique_ptr<Decoder>> Decoder::open_reader(ff::ByteReader reader,
                                                            const char* format) {
    auto in = ff::Input::open_reader(std::move(reader), format);
    if (!in) return util::err(fmt::format("conteneur non reconnu : {}", in.error()));
    return init(std::move(in.value()), false);
}

util::Result<std::unique_ptr<Decoder>> Decoder::init(ff::Input input, bool seekable) {
    std::unique_ptr<Decoder> d(new Decoder(std::move(input)));
    AVFormatContext* fmt = d->input_.fmt();
    auto audio = ff::open_audio_stream(fmt);
    if (!audio) return util::err(audio.error());
    AVStream* st = audio->stream;
    d->stream_ = audio->index;
    d->time_base_ = st->time_base;
    d->codec_ = std::move(audio->codec);

    // The opened codec's values come first and the container's parameters fill in when it has
    // none; with neither, the stream is rejected below.
    const int rate =
        d->codec_->sample_rate > 0 ? d->codec_->sample_rate : st->codecpar->sample_rate;
    const int ch = d->codec_->ch_layout.nb_channels > 0 ? d->codec_->ch_layout.nb_channels
                                                        : st->codecpar->ch_layout.nb_channels;
    if (rate <= 0 || ch <= 0) return util::err("aucune piste audio");
    d->rate_ = static_cast<std::uint32_t>(rate);
    d->channels_ = static_cast<std::uint16_t>(std::min(ch, 64));
    d->seekable_ = seekable;
    // Timestamps need not start at 0; seeking and skipping both measure from this origin.
    d->origin_ = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
    // The stream's own duration is preferred: 441,000 ticks of 1/44,100 s become 10,000,000,000
    // ns. The container's duration is in microseconds, hence the factor of 1,000. With neither,
    // length_ stays empty.
    if (st->duration != AV_NOPTS_VALUE && st->duration > 0) {
        d->length_ = std::chrono::nanoseconds(
            av_rescale_q(st->duration, st->time_base, AVRational{1, 1'000'000'000}));
    } else if (fmt->duration != AV_NOPTS_VALUE && fmt->duration > 0) {
        d->length_ = std::chrono::nanoseconds(fmt->duration * 1000);
    }
    d->packet_.reset(av_packet_alloc());
    d->frame_.reset(av_frame_alloc());
    if (!d->packet_ || !d->frame_) return util::err(ff::error_text(AVERROR(ENOMEM)));
    d->queue_.resize(kQueueFrames * d->channels_);
    return d;
}

// Converts one decoded frame and appends it after queue_len_, minus any samples before a seek
// target. A frame that cannot be converted, or that lies wholly before the target, adds nothing,
// and decode_more() goes on to the next.
void Decoder::queue_frame(AVFrame* frame) noexcept {
    const int ch = frame->ch_layout.nb_channels;
    if (frame->nb_samples <= 0 || ch <= 0) return;
    if (!swr_ || frame->format != swr_format_ || frame->sample_rate != swr_rate_ ||
        ch != swr_channels_) {
        // A new input format (the first frame, or a change inside the stream): convert to
        // the stream's fixed rate and channel count from here on.
        SwrContext* s = nullptr;
        AVChannelLayout out_layout{};
        av_channel_layout_default(&out_layout, channels_);
        AVChannelLayout in_layout{};
        // A layout may give a channel count without saying which channel is which; the default
        // layout for that count is used instead.
        if (av_channel_layout_copy(&in_layout, &frame->ch_layout) < 0 ||
            in_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
            av_channel_layout_uninit(&in_layout);
            av_channel_layout_default(&in_layout, ch);
        }
        swr_alloc_set_opts2(&s, &out_layout, AV_SAMPLE_FMT_FLT, static_cast<int>(rate_), &in_layout,
                            static_cast<AVSampleFormat>(frame->format),
                            frame->sample_rate > 0 ? frame->sample_rate : static_cast<int>(rate_),
                            0, nullptr);
        av_channel_layout_uninit(&in_layout);
        av_channel_layout_uninit(&out_layout);
        if (s && ch == 1 && channels_ == 1) {
            // Keeps mono at a gain of exactly 1.0 whatever position the frame's layout gives its
            // single channel.
            const double unity = 1.0;
            swr_set_matrix(s, &unity, 1);
        }
        if (!s || swr_init(s) < 0) {
            swr_free(&s);
            // Leaving swr_ empty makes the next frame try to build a converter again.
            swr_.reset();
            return;
        }
        swr_.reset(s);
        swr_format_ = frame->format;
        swr_rate_ = frame->sample_rate;
        swr_channels_ = ch;
    }
    const std::size_t room = queue_.size() / channels_ - queue_len_ / channels_;
    // An upper bound that includes samples buffered in the converter; the count really written is
    // n.
    std::size_t want = static_cast<std::size_t>(swr_get_out_samples(swr_.get(), frame->nb_samples));
    if (want > room) queue_.resize((queue_len_ / channels_ + want) * channels_);  // rare
    auto* out = reinterpret_cast<std::uint8_t*>(queue_.data() + queue_len_);
    const int n =
        swr_convert(swr_.get(), &out, static_cast<int>(want),
                    const_cast<const std::uint8_t**>(frame->extended_data), frame->nb_samples);
    if (n <= 0) return;
    std::size_t drop = 0;
    if (skip_until_ >= 0) {
        std::int64_t ts = frame->pts != AV_NOPTS_VALUE ? frame->pts : frame->best_effort_timestamp;
        if (ts != AV_NOPTS_VALUE) {
            // The frame's first sample as an index at the output rate, counted from origin_, the
            // same scale as skip_until_.
            const std::int64_t start =
                av_rescale_q(ts - origin_, time_base_, AVRational{1, static_cast<int>(rate_)});
            if (start < skip_until_) {
                // With a target of 48,000 and decoding restarted at 43,392 in frames of 1,024
                // samples, four frames are dropped whole. The fifth starts at 47,488, loses 512
                // samples and keeps 512.
                drop = static_cast<std::size_t>(std::min<std::int64_t>(skip_until_ - start, n));
            }
            // Skipping ends once a frame reaches beyond the target; one that ends exactly on it is
            // dropped whole and the next starts at the target.
            if (start + n > skip_until_) skip_until_ = -1;
        } else {
            // Without a timestamp the frame cannot be placed, so skipping stops here and playback
            // begins with this frame.
            skip_until_ = -1;
        }
    }
    if (drop > 0) {
        float* base = queue_.data() + queue_len_;
        // The two ranges can overlap, which memcpy would not allow.
        std::memmove(base, base + drop * channels_,
                     (static_cast<std::size_t>(n) - drop) * channels_ * sizeof(float));
    }
    queue_len_ += (static_cast<std::size_t>(n) - drop) * channels_;
}

bool Decoder::decode_more() noexcept {
    AVFormatContext* fmt = input_.fmt();
    AVCodecContext* cc = codec_.get();
    while (queue_len_ == 0) {
        // The codec is asked before the demuxer because one packet can yield several frames; a new
        // packet is read only when no frame is ready.
        int rc = avcodec_receive_frame(cc, frame_.get());
        if (rc >= 0) {
            queue_frame(frame_.get());
            av_frame_unref(frame_.get());
            continue;
        }
        // Past the end of a drained codec nothing more comes; a decoding error otherwise
        // just asks for the next packet.
        if (rc == AVERROR_EOF || flushing_) return false;
        rc = av_read_frame(fmt, packet_.get());
        if (rc < 0) {
            // The end, or a read failure: both end the stream after the codec is drained.
            flushing_ = true;
            // A null packet switches the codec to draining: the following receive calls return its
            // delayed frames and then AVERROR_EOF.
            avcodec_send_packet(cc, nullptr);
            continue;
        }
        if (packet_->stream_index == stream_) {
            // A packet that fails to decode is skipped.
            avcodec_send_packet(cc, packet_.get());
        }
        // Releases the packet whether it was sent or belonged to another stream, so that the next
        // read can reuse it.
        av_packet_unref(packet_.get());
    }
    return true;
}

std::size_t Decoder::read(std::span<float> out, ReadStatus& status) noexcept {
    // Rounded down to whole frames: 1,001 floats of stereo become 1,000.
    const std::size_t want = out.size() - out.size() % channels_;
    std::size_t done = 0;
    status = ReadStatus::Ok;
    while (done < want) {
        if (queue_pos_ == queue_len_) {
            queue_pos_ = queue_len_ = 0;
            if (ended_ || !decode_more()) {
                // Remembered so that later reads report Ended again without touching the codec.
                // The samples copied before the end are still returned along with that status.
                ended_ = true;
                status = ReadStatus::Ended;
                break;
            }
        }
        const std::size_t n = std::min(want - done, queue_len_ - queue_pos_);
        std::memcpy(out.data() + done, queue_.data() + queue_pos_, n * sizeof(float));
        queue_pos_ += n;
        done += n;
    }
    return done;
}

// The queue, the flags and the codec are reset only after the demuxer has accepted a position, so
// a failed seek leaves them alone.
bool Decoder::seek(std::chrono::nanoseconds target) {
    if (!seekable_) return false;
    if (target.count() < 0) target = std::chrono::nanoseconds(0);
    // For example, 1.5 s at 44,100 Hz is sample 66,150, and decoding restarts from sample 61,542.
    const std::int64_t target_sample = av_rescale(target.count(), rate_, 1'000'000'000);
    const std::int64_t from = std::max<std::int64_t>(0, target_sample - kPreRollSamples);
    const std::int64_t ts =
        origin_ + av_rescale_q(from, AVRational{1, static_cast<int>(rate_)}, time_base_);
    // Once a demuxer has read to the end, its index can refuse a target past its last
    // entry: start further back (the samples up to the target are skipped anyway).
    const std::int64_t second =
        av_rescale_q(rate_, AVRational{1, static_cast<int>(rate_)}, time_base_);
    std::int64_t back = 0;
    // The step back doubles from one second and is capped at the origin. If every attempt for a
    // target at 10 s is refused, 10, 9, 8, 6, 2 and 0 s are tried before giving up.
    while (av_seek_frame(input_.fmt(), stream_, ts - back, AVSEEK_FLAG_BACKWARD) < 0) {
        if (ts - back <= origin_) return false;
        back = std::min(back == 0 ? second : back * 2, ts - origin_);
    }
    // Drops frames of the old position and also ends draining, after which the codec accepts
    // packets again.
    avcodec_flush_buffers(codec_.get());
    if (swr_) swr_init(swr_.get());  // forget samples of the old position
    queue_pos_ = queue_len_ = 0;
    flushing_ = false;
    ended_ = false;
    skip_until_ = target_sample;
    return true;
}

}  // namespace audio
