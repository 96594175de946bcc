/*
 * Turns one audio file into a paced run of PCM chunks for a consumer on another thread.
 * open_and_prepare drives it: open_decoding sets up demuxer and decoder, the header goes out,
 * seek_to moves to the offset, and stream_loop decodes into per-channel float lists, resamples,
 * interleaves, queues and sleeps. The ChunkQueue is the state the two threads share, guarded by
 * its mutex; when full it blocks the producer, and closing its receiving end stops the loop early.
 * Each return of open_and_prepare closes the sending end, so the consumer sees an end.
 */
#include "stream.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include <fcntl.h>
#include <fmt/format.h>

#include "audio/ffmpeg.h"
#include "dlog.h"
#include "util/fs.h"
#include "util/sat.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

namespace stream {

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t saturate_i64(__int128 v) {
    constexpr auto hi = std::numeric_limits<std::int64_t>::max();
    constexpr auto lo = std::numeric_limits<std::int64_t>::min();
    return v > hi ? hi : v < lo ? lo : static_cast<std::int64_t>(v);
}

// One decoded sample of any FFmpeg sample format as a float (the usual full-scale mapping).
float sample_at(const AVFrame* f, AVSampleFormat fmt, int ch, int channels, int i) {
    // Planar formats keep one plane per channel; packed ones put all channels in plane 0 with a
    // stride of `channels`, so frame 3 of channel 1 in packed stereo is index 3 * 2 + 1 = 7.
    // `channels` must be the frame's own count, not the stream's.
    const bool planar = av_sample_fmt_is_planar(fmt);
    const int plane = planar ? ch : 0;
    const int idx = planar ? i : i * channels + ch;
    const std::uint8_t* p = f->extended_data[plane];
    switch (av_get_packed_sample_fmt(fmt)) {
        case AV_SAMPLE_FMT_U8:
            // Unsigned 8-bit is centred on 128: 0 gives -1.0, 128 gives 0 and 255 gives about
            // 0.992.
            return (static_cast<int>(p[idx]) - 128) * (1.0f / 128.0f);
        case AV_SAMPLE_FMT_S16: {
            std::int16_t v;
            std::memcpy(&v, p + idx * 2, 2);
            return v * (1.0f / 32768.0f);
        }
        case AV_SAMPLE_FMT_S32: {
            std::int32_t v;
            std::memcpy(&v, p + idx * 4, 4);
            return static_cast<float>(v * (1.0 / 2147483648.0));
        }
        case AV_SAMPLE_FMT_S64: {
            std::int64_t v;
            std::memcpy(&v, p + idx * 8, 8);
            return static_cast<float>(static_cast<double>(v) * (1.0 / 9223372036854775808.0));
        }
        case AV_SAMPLE_FMT_FLT: {
            float v;
            std::memcpy(&v, p + idx * 4, 4);
            return v;
        }
        case AV_SAMPLE_FMT_DBL: {
            double v;
            std::memcpy(&v, p + idx * 8, 8);
            return static_cast<float>(v);
        }
        default:
            return 0.0f;
    }
}

// Appends a decoded frame to the per-channel lists. Extra channels are ignored; a frame with
// fewer channels than the stream announced fills the missing ones from its channel 0.
void append_frame(const AVFrame* f, std::vector<std::vector<float>>& lists) {
    const int have = f->ch_layout.nb_channels;
    const auto fmt = static_cast<AVSampleFormat>(f->format);
    if (have <= 0 || f->nb_samples <= 0 || av_get_bytes_per_sample(fmt) == 0) return;
    for (std::size_t c = 0; c < lists.size(); ++c) {
        const int src = static_cast<int>(c) < have ? static_cast<int>(c) : 0;
        auto& list = lists[c];
        const std::size_t at = list.size();
        // Every list grows by the same nb_samples, so lists[0] can speak for all of them in
        // stream_loop.
        list.resize(at + static_cast<std::size_t>(f->nb_samples));
        for (int i = 0; i < f->nb_samples; ++i)
            list[at + i] = sample_at(f, fmt, src, have, i);
    }
}

struct Decoding {
    audio::ff::Input input;
    int stream = -1;
    audio::ff::CodecPtr codec;
    std::uint32_t source_rate = 44100;
    HeaderInfo header;
};

// Steps 1–4 of the producer: open, probe, default track, decoder. The error text on failure.
util::Result<Decoding> open_decoding(const std::filesystem::path& path, std::uint32_t rate) {
    auto file = util::open_regular(path);
    if (!file) return util::err(fmt::format("ouverture : {}", file.error()));
    auto in = audio::ff::Input::open_fd(file->fd.release());
    if (!in) return util::err(fmt::format("conteneur non reconnu : {}", in.error()));
    AVFormatContext* fc = in->fmt();
    auto audio = audio::ff::open_audio_stream(fc);
    if (!audio) return util::err(audio.error());
    AVStream* st = audio->stream;
    // fc and st are still read below, which relies on the moved Input keeping the same format
    // context.
    Decoding d{std::move(in.value()), audio->index, std::move(audio->codec), 44100, {}};
    const AVCodecParameters* par = st->codecpar;
    const int ch = par->ch_layout.nb_channels;
    d.header.channels = ch > 0 ? static_cast<std::uint32_t>(ch) : 2;
    d.header.rate = rate;
    d.source_rate = par->sample_rate > 0 ? static_cast<std::uint32_t>(par->sample_rate) : 44100;
    // The length only when the container counts it; an estimate from the bit rate is not one.
    if (par->sample_rate > 0 && fc->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE) {
        // The stream's own duration is in time_base ticks, so 13,230,000 at 1/44100 is 300 s; the
        // container's is in AV_TIME_BASE units. If neither is set the duration stays 0, which
        // seek_to takes as unknown.
        if (st->duration != AV_NOPTS_VALUE && st->duration > 0) {
            d.header.duration = static_cast<double>(st->duration) * av_q2d(st->time_base);
        } else if (fc->duration != AV_NOPTS_VALUE && fc->duration > 0) {
            d.header.duration = static_cast<double>(fc->duration) / AV_TIME_BASE;
        }
    }
    return d;
}

// Seeks to the packet at or before the offset. A position past the file's end counts as a
// refused seek: the stream then starts from the beginning.
void seek_to(Decoding& d, std::uint64_t offset_ms) {
    AVFormatContext* fc = d.input.fmt();
    AVStream* st = fc->streams[d.stream];
    std::string error;
    if (d.header.duration > 0 && static_cast<double>(offset_ms) / 1000.0 >= d.header.duration) {
        error = "position au-delà de la fin";
    } else {
        // Milliseconds to stream ticks: 1,500 ms at 1/44100 is 1500 * 44100 / 1000 = 66,150, then
        // start_time is added because a stream's timestamps need not begin at 0. The offset can be
        // any 64-bit value, so the product needs 128 bits.
        const __int128 num = static_cast<__int128>(offset_ms) * st->time_base.den;
        const __int128 den = static_cast<__int128>(1000) * std::max(st->time_base.num, 1);
        const std::int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
        const std::int64_t ts = saturate_i64(num / den + start);
        const int rc = av_seek_frame(fc, d.stream, ts, AVSEEK_FLAG_BACKWARD);
        if (rc >= 0) {
            // The decoder must forget what it buffered before the jump, or old audio could leak
            // into the new position.
            avcodec_flush_buffers(d.codec.get());
            return;
        }
        error = audio::ff::error_text(rc);
        (void)av_seek_frame(fc, d.stream, start, AVSEEK_FLAG_BACKWARD);
        avcodec_flush_buffers(d.codec.get());
    }
    dlog::info("[Kavri][stream] seek({} ms) impossible : {} — départ du début", offset_ms, error);
}

// The decode → resample → send → pace loop. Returns when the file ends or the client goes.
void stream_loop(Decoding& d, ChunkQueue& samples) {
    const std::size_t channels = d.header.channels;
    const std::uint32_t rate = d.header.rate;
    const std::uint64_t chunk = chunk_frames(d.source_rate, rate);
    std::vector<std::vector<float>> lists(channels);
    // Each channel keeps its own output position; all get the same n and base, so their outputs
    // have equal length.
    std::vector<StreamResampler> resamplers(channels, StreamResampler(d.source_rate, rate));
    std::vector<std::vector<float>> out(channels);
    PaceClock clock = Clock::now();
    // Source frames already handed to the resamplers, counted from where this run began and not
    // from the start of the file, even after a seek.
    std::uint64_t consumed = 0;

    // Sends the first n samples of every list; false when the client has gone.
    auto send = [&](std::size_t n, bool last) {
        for (std::size_t c = 0; c < channels; ++c) {
            out[c] = resamplers[c].process(std::span(lists[c]).first(n), consumed);
        }
        // When downsampling, a short final run can fall between two output positions; then nothing
        // is queued, but its frames still count as consumed.
        if (!out[0].empty()) {
            if (!samples.push(interleaved_bytes(out, channels))) {
                if (!last) dlog::info("[Kavri][stream] client déconnecté, arrêt");
                return false;
            }
            pace(out[0].size(), rate, clock);
        }
        // consumed must move by exactly what is erased, as it is the stream index of lists[c][0]
        // for the next call.
        consumed += n;
        for (auto& l : lists)
            l.erase(l.begin(), l.begin() + static_cast<std::ptrdiff_t>(n));
        return true;
    };
    auto send_full_chunks = [&] {
        while (lists[0].size() >= chunk) {
            if (!send(static_cast<std::size_t>(chunk), false)) return false;
        }
        return true;
    };

    AVFormatContext* fc = d.input.fmt();
    AVCodecContext* cc = d.codec.get();
    audio::ff::PacketPtr packet(av_packet_alloc());
    audio::ff::FramePtr frame(av_frame_alloc());
    if (!packet || !frame) return;
    auto drain = [&] {
        while (avcodec_receive_frame(cc, frame.get()) >= 0) {
            append_frame(frame.get(), lists);
            av_frame_unref(frame.get());
        }
    };
    // Any read error, the end of the file included, ends the reading.
    while (av_read_frame(fc, packet.get()) >= 0) {
        if (packet->stream_index == d.stream) {
            // A packet that fails to decode is skipped.
            if (avcodec_send_packet(cc, packet.get()) >= 0) drain();
        }
        av_packet_unref(packet.get());
        if (!send_full_chunks()) return;
    }
    // Frames the codec still holds, then the last partial chunk.
    if (avcodec_send_packet(cc, nullptr) >= 0) drain();
    if (!send_full_chunks()) return;
    // Fewer than `chunk` frames are left here. The producer is finishing anyway, so the result is
    // ignored and `last` silences the disconnect message.
    if (!lists[0].empty()) (void)send(lists[0].size(), true);
}

}  // namespace

// Example: 44,100 to 48,000 gives per_chunk 4,800 and 44100 * 4800 / 48000 = 4,410 source frames.
// The minimum of 1 matters: with a chunk of 0 the loop in send_full_chunks would never run out of
// work.
std::uint64_t chunk_frames(std::uint32_t source_rate, std::uint32_t output_rate) {
    const double out = output_rate;
    const double per_chunk = std::max(1.0, std::floor(out / 10.0));
    const double frames = std::ceil(static_cast<double>(source_rate) * per_chunk / out);
    return std::max<std::uint64_t>(1, util::sat_cast<std::uint64_t>(frames));
}

// Source frames advanced per output frame, 0.5 for 24,000 to 48,000. Zero rates count as 1 to
// avoid dividing by zero.
StreamResampler::StreamResampler(std::uint32_t source_rate, std::uint32_t output_rate)
    : ratio_(static_cast<double>(std::max<std::uint32_t>(source_rate, 1)) /
             static_cast<double>(std::max<std::uint32_t>(output_rate, 1))) {}

// Output frame j lies at source position j * ratio_, interpolated between its two neighbours. With
// ratio 0.5, base 0 and 4 samples, j runs from 0 to 7; the last lies at 3.5, where sample 3 stands
// in for the missing neighbour. position_ becomes 8, position 4.0, the next chunk's first sample.
// Chunks must come in order, with base advanced by each chunk's size.
std::vector<float> StreamResampler::process(std::span<const float> chunk, std::uint64_t base) {
    if (ratio_ == 1.0) return {chunk.begin(), chunk.end()};
    std::vector<float> out;
    const std::size_t n = chunk.size();
    if (n == 0) return out;
    const double end = static_cast<double>(base) + static_cast<double>(n);
    out.reserve(static_cast<std::size_t>(static_cast<double>(n) / ratio_) + 2);
    std::uint64_t j = position_;
    for (;; ++j) {
        // Computed from j each time instead of summed up, so rounding errors do not pile up over a
        // long stream.
        const double t = static_cast<double>(j) * ratio_;
        if (!(t < end)) break;
        const auto i = static_cast<std::int64_t>(std::floor(t));
        // Positions carry over from the previous chunk, so i is never before this chunk.
        const std::int64_t d = std::max<std::int64_t>(i - static_cast<std::int64_t>(base), 0);
        const float x0 = chunk[static_cast<std::size_t>(d)];
        const float x1 =
            static_cast<std::size_t>(d) + 1 < n ? chunk[static_cast<std::size_t>(d) + 1] : x0;
        const auto frac = static_cast<float>(t - static_cast<double>(i));
        out.push_back((x1 - x0) * frac + x0);
    }
    position_ = j;
    return out;
}

std::vector<std::uint8_t> interleaved_bytes(std::span<const std::vector<float>> channels,
                                            std::size_t channel_count) {
    const std::size_t frames = channels.empty() ? 0 : channels[0].size();
    channel_count = std::min(channel_count, channels.size());
    std::vector<std::uint8_t> out(frames * channel_count * 4);
    std::uint8_t* p = out.data();
    for (std::size_t f = 0; f < frames; ++f) {
        for (std::size_t c = 0; c < channel_count; ++c) {
            const float v = f < channels[c].size() ? channels[c][f] : 0.0f;
            // Shifting the bit pattern gives little-endian output on any host: 1.0f is 0x3F800000
            // and is written as 00 00 80 3F.
            const auto bits = std::bit_cast<std::uint32_t>(v);
            p[0] = static_cast<std::uint8_t>(bits);
            p[1] = static_cast<std::uint8_t>(bits >> 8);
            p[2] = static_cast<std::uint8_t>(bits >> 16);
            p[3] = static_cast<std::uint8_t>(bits >> 24);
            p += 4;
        }
    }
    return out;
}

void pace(std::uint64_t frames, std::uint32_t output_rate, PaceClock& clock) {
    const double secs = static_cast<double>(frames) / std::max<std::uint32_t>(output_rate, 1);
    clock += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
    // A late producer skips the sleep until the clock is ahead again: 300 ms behind with 100 ms
    // chunks, about three go out back to back.
    if (Clock::now() < clock) std::this_thread::sleep_until(clock);
}

std::string duration_text(double seconds) {
    return fmt::format("{:.3f}", std::isfinite(seconds) ? seconds : 0.0);
}

bool ChunkQueue::push(Chunk chunk) {
    std::unique_lock lk(mu_);
    // rx_gone_ is part of the condition, so a producer blocked on a full queue wakes when the
    // client leaves.
    cv_.wait(lk, [&] { return rx_gone_ || q_.size() < kCapacity; });
    if (rx_gone_) return false;
    q_.push_back(std::move(chunk));
    cv_.notify_all();
    return true;
}

void ChunkQueue::close_tx() {
    std::lock_guard lk(mu_);
    tx_done_ = true;
    cv_.notify_all();
}

ChunkQueue::Pop ChunkQueue::pop(Chunk& out, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return !q_.empty() || tx_done_; });
    // The queue is looked at before tx_done_, so chunks queued before the close are still
    // delivered; Empty means only that the timeout passed.
    if (q_.empty()) return tx_done_ ? Pop::Ended : Pop::Empty;
    out = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return Pop::Chunk;
}

void ChunkQueue::close_rx() {
    std::lock_guard lk(mu_);
    rx_gone_ = true;
    q_.clear();
    cv_.notify_all();
}

void open_and_prepare(const std::filesystem::path& path, std::uint32_t output_rate,
                      std::uint64_t offset_ms, util::Sender<HeaderInfo> header,
                      std::shared_ptr<ChunkQueue> samples) {
    auto d = open_decoding(path, output_rate);
    if (!d) {
        dlog::info("[Kavri][stream] échec : {}", d.error());
        // Without this the receiver would go on getting Empty and never Ended.
        samples->close_tx();
        return;
    }
    // Sent before the seek, so the duration is that of the whole file whatever the offset, and a
    // refused seek does not show in it.
    if (!header.send(d->header)) {
        dlog::info("[Kavri][stream] échec : {}", "le client a abandonné");
        samples->close_tx();
        return;
    }
    header.reset();
    if (offset_ms > 0) seek_to(*d, offset_ms);
    stream_loop(*d, *samples);
    samples->close_tx();
}

}  // namespace stream
