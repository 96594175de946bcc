/*
 * Works out how long an MP3 plays by trying sources of falling exactness. mp3_duration finds the
 * first frame header, then tries the frame count in that frame's tag, then the summed packet
 * durations, then file size over bit rate; the first one to give a value wins. The two header
 * variants stop after the tag, so they neither demux nor guess. The results of these methods go
 * through from_ratio, and an empty optional means that the length is unknown.
 */
#include "decode.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <cerrno>
#include <optional>

#include <unistd.h>

#include "audio/ffmpeg.h"

extern "C" {
#include <libavutil/mathematics.h>
}

namespace decode {

namespace {

// Turns num/den seconds into nanoseconds, rounding down: 1,323,000 samples at 44,100 Hz give 30 s.
// The product needs 128 bits, because 64 would overflow after about five days of audio at that
// rate. A zero divisor gives zero, and a result too large for the signed 64-bit count is clamped.
Duration from_ratio(unsigned __int128 num, unsigned __int128 den) {
    if (den == 0) return Duration(0);
    const unsigned __int128 ns = num * 1'000'000'000u / den;
    const auto max = static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max());
    return Duration(static_cast<std::int64_t>(std::min(ns, max)));
}

// Gives the index of the first 0xFF followed by a byte with its top three bits set, after any
// leading ID3v2 tag. A match guarantees four readable bytes from that index, which
// bitrate_estimate relies on because it does no bounds check of its own.
std::optional<std::size_t> find_sync(std::span<const std::uint8_t> b) {
    std::size_t start = 0;
    if (b.size() > 9 && b[0] == 'I' && b[1] == 'D' && b[2] == '3') {
        // The tag size holds seven bits per byte: 00 00 02 01 is 2 * 128 + 1 = 257, so the search
        // starts at 267 with the ten header bytes added.
        const std::size_t size = (std::size_t{b[6] & 0x7fu} << 21) |
                                 (std::size_t{b[7] & 0x7fu} << 14) |
                                 (std::size_t{b[8] & 0x7fu} << 7) | std::size_t{b[9] & 0x7fu};
        start = 10 + size;
        if (start >= b.size()) return std::nullopt;
    }
    for (std::size_t i = start; i + 1 < b.size(); ++i) {
        if (b[i] == 0xFF && b[i + 1] >= 0xE0) {
            if (b.size() - i < 4) return std::nullopt;
            return i;
        }
    }
    return std::nullopt;
}

// The caller must have checked that four bytes are readable at p.
std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

// Demuxes the whole buffer and adds up the packet lengths of its audio stream in samples, without
// decoding any of them.
std::optional<Duration> packet_sum(std::span<const std::uint8_t> bytes) {
    auto in = audio::ff::Input::open_view(bytes);
    if (!in) return std::nullopt;
    AVFormatContext* fmt = in->fmt();
    const auto found = audio::ff::find_audio_stream(fmt);
    if (!found) return std::nullopt;
    const int idx = *found;
    AVStream* st = fmt->streams[idx];
    const int rate = st->codecpar->sample_rate;
    if (rate <= 0) return std::nullopt;
    audio::ff::PacketPtr pkt(av_packet_alloc());
    if (!pkt) return std::nullopt;
    std::uint64_t samples = 0;
    // End of data and a read error both end the loop, so a damaged file yields the sum up to that
    // point.
    while (av_read_frame(fmt, pkt.get()) >= 0) {
        if (pkt->stream_index == idx) {
            std::int64_t d = 0;
            if (pkt->duration > 0) {
                // Converts from stream ticks to samples, rounding to the nearest: 26 ticks of
                // 1/1000 s at 44,100 Hz become 1147 samples.
                d = av_rescale_q(pkt->duration, st->time_base, AVRational{1, rate});
            } else {
                d = av_get_audio_frame_duration2(st->codecpar, pkt->size);
            }
            if (d > 0) {
                const auto ud = static_cast<std::uint64_t>(d);
                samples = samples > UINT64_MAX - ud ? UINT64_MAX : samples + ud;
            }
        }
        // Packets of other streams need this too, as the same packet object is refilled by the
        // next read.
        av_packet_unref(pkt.get());
    }
    // No measured samples counts as unknown rather than as zero length, which lets mp3_duration go
    // on to the estimate.
    if (samples == 0) return std::nullopt;
    return from_ratio(samples, static_cast<unsigned>(rate));
}

// Bit rates in kbit/s for indexes 1 … 14.
constexpr std::array<std::array<std::uint16_t, 14>, 5> kBitrates{{
    {32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // MPEG-1 Layer I
    {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // MPEG-1 Layer II
    {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // MPEG-1 Layer III
    {32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},     // MPEG-2 Layer I
    {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},          // MPEG-2 Layer II/III
}};

// Assumes that the first frame's bit rate holds up to end. Header bytes FF FB 90 give index 9,
// version 3 and layer 1, hence table 2 and 128 kbit/s; 1,600,000 bytes then last 100 s.
std::optional<Duration> bitrate_estimate(std::span<const std::uint8_t> b, std::size_t sync,
                                         std::size_t end) {
    const unsigned index = (b[sync + 2] >> 4) & 0x0f;
    // Indexes 0 and 15 name no fixed rate and have no table entry; the check also keeps index - 1
    // within the 14 columns.
    if (index < 1 || index > 14) return std::nullopt;
    const unsigned version = (b[sync + 1] >> 3) & 0x03;
    const unsigned layer = (b[sync + 1] >> 1) & 0x03;  // 3: Layer I, 2: II, 1: III
    if (layer == 0) return std::nullopt;
    std::size_t table;
    if (version == 3) {
        table = layer == 3 ? 0 : layer == 2 ? 1 : 2;
    } else if (version == 2) {
        table = layer == 3 ? 3 : 4;
    } else {
        return std::nullopt;
    }
    const unsigned kbps = kBitrates[table][index - 1];
    // The sync may have been found inside the trailing tag that end excludes; the unsigned
    // subtraction below would then wrap.
    if (end <= sync) return Duration(0);
    return from_ratio(static_cast<unsigned __int128>(end - sync) * 8u, kbps * 1000u);
}

}  // namespace

std::optional<Duration> xing_duration(std::span<const std::uint8_t> b, std::size_t offset) {
    // Testing offset first keeps the subtraction from wrapping.
    if (offset > b.size() || b.size() - offset < 4) return std::nullopt;
    const std::uint8_t h1 = b[offset + 1], h2 = b[offset + 2], h3 = b[offset + 3];
    // Accepts only Layer III of MPEG-1 or MPEG-2: 0xFB & 0x16 is 0x12. Bit 3, left out of the
    // mask, then tells the two versions apart.
    if ((h1 & 0x16) != 0x12) return std::nullopt;
    const bool mpeg1 = (h1 & 0x18) == 0x18;
    const unsigned ri = (h2 >> 2) & 0x03;
    // Value 3 is reserved and would index past the three rates.
    if (ri == 3) return std::nullopt;
    static constexpr std::uint32_t kRates1[3] = {44100, 48000, 32000};
    static constexpr std::uint32_t kRates2[3] = {22050, 24000, 16000};
    const std::uint32_t rate = mpeg1 ? kRates1[ri] : kRates2[ri];
    const bool mono = ((h3 >> 6) & 0x03) == 0x03;
    // The tag follows the four header bytes and the side information, whose size depends on
    // version and channel mode: in MPEG-1 stereo it starts 36 bytes into the frame.
    const std::size_t side = mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
    const std::size_t tag = offset + 4 + side;
    // Twelve bytes cover the name, the flags and the frame count read below.
    if (tag > b.size() || b.size() - tag < 12) return std::nullopt;
    const bool named = std::memcmp(&b[tag], "Xing", 4) == 0 || std::memcmp(&b[tag], "Info", 4) == 0;
    // Bit 0 of the flags says that a frame count is present; without it the next four bytes mean
    // something else.
    if (!named || (be32(&b[tag + 4]) & 1u) == 0) return std::nullopt;
    const std::uint64_t frames = be32(&b[tag + 8]);
    // A frame holds 1152 samples in MPEG-1 and 576 in MPEG-2, so 10,000 MPEG-1 frames at 44,100 Hz
    // last about 261.2 s.
    return from_ratio(static_cast<unsigned __int128>(frames) * (mpeg1 ? 1152u : 576u), rate);
}

std::optional<Duration> mp3_duration_header(std::span<const std::uint8_t> bytes) {
    const auto sync = find_sync(bytes);
    if (!sync) return std::nullopt;
    return xing_duration(bytes, *sync);
}

std::optional<Duration> mp3_duration_header_fd(int fd) {
    // Repeats short and interrupted reads until n bytes are in; end of file or another error ends
    // it with the count so far. pread leaves the descriptor's own position alone.
    auto read_at = [fd](std::uint8_t* buf, std::size_t n, std::uint64_t at) -> std::size_t {
        std::size_t got = 0;
        while (got < n) {
            const ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(at + got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
        }
        return got;
    };
    std::array<std::uint8_t, 10> id3{};
    std::uint64_t start = 0;
    if (read_at(id3.data(), id3.size(), 0) == id3.size() && id3[0] == 'I' && id3[1] == 'D' &&
        id3[2] == '3') {
        start =
            10 + ((std::uint64_t{id3[6] & 0x7fu} << 21) | (std::uint64_t{id3[7] & 0x7fu} << 14) |
                  (std::uint64_t{id3[8] & 0x7fu} << 7) | std::uint64_t{id3[9] & 0x7fu});
    }
    std::vector<std::uint8_t> head(64 * 1024);
    // Shrinks to what was really read. A start beyond the end of the file, or a failed read,
    // leaves it empty, and the search finds nothing.
    head.resize(read_at(head.data(), head.size(), start));
    for (std::size_t i = 0; i + 1 < head.size(); ++i) {
        if (head[i] == 0xFF && head[i + 1] >= 0xE0) {
            if (head.size() - i < 4) return std::nullopt;
            // Only the first match is tried, and its tag must lie wholly inside the bytes read.
            return xing_duration(head, i);
        }
    }
    return std::nullopt;
}

std::optional<Duration> mp3_duration(std::span<const std::uint8_t> bytes) {
    const auto sync = find_sync(bytes);
    if (!sync) return std::nullopt;
    std::size_t end = bytes.size();
    // An ID3v1 tag fills the last 128 bytes and holds no audio. Only the estimate uses end, so a
    // file of 1,000,128 bytes counts as 1,000,000 there.
    if (bytes.size() >= 128 && std::memcmp(&bytes[bytes.size() - 128], "TAG", 3) == 0) {
        end = bytes.size() - 128;
    }
    if (auto d = xing_duration(bytes, *sync)) return d;
    if (auto d = packet_sum(bytes)) return d;
    return bitrate_estimate(bytes, *sync, end);
}

}  // namespace decode
