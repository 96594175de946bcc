/*
 * Recognises a stream's format from its first bytes and cuts an ADTS stream into AAC packets.
 * Detection gathers bytes inside the PeekBuf, whose read() then replays them before going on to
 * the inner reader, so detection has to come before any other read. For ADTS the replay starts at
 * the header that was found, because AdtsFormat never searches for a sync: a bad header is an
 * error.
 */
#include "adts/adts.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace adts {

namespace {
// Indexed by the header's 4-bit rate field, so the order matters; parse() refuses indexes above
// 12.
constexpr std::uint32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                      22050, 16000, 12000, 11025, 8000,  7350};
}

// Needs 7 bytes, or 9 when the inverted protection bit announces a CRC. FF F1 50 80 2E 7F FC gives
// rate index 4 (44100), 2 channels and a length of 46 * 8 + 3 = 371, header included.
std::optional<AdtsHeader> AdtsHeader::parse(std::span<const std::uint8_t> b) {
    if (b.size() < 7 || b[0] != 0xFF || b[1] < 0xF0) return std::nullopt;
    const bool crc = (b[1] & 1) == 0;
    if (crc && b.size() < 9) return std::nullopt;
    if (b[2] < 0x40 || b[2] > 0x7F) return std::nullopt;  // AAC LC only
    const unsigned sfi = (b[2] >> 2) & 0x0F;
    if (sfi > 12) return std::nullopt;
    const unsigned ch = ((b[2] & 1u) << 2) | (b[3] >> 6);
    if (ch > 2) return std::nullopt;
    const unsigned len = ((b[3] & 3u) << 11) | (unsigned{b[4]} << 3) | (b[5] >> 5);
    // Keeps next_packet()'s payload size, length minus header, from going below zero.
    if (len < (crc ? 9u : 7u)) return std::nullopt;
    if ((b[6] & 3) != 0) return std::nullopt;  // one raw data block per frame
    return AdtsHeader{len, kRates[sfi], ch, crc};
}

std::optional<std::size_t> find_adts_header(std::span<const std::uint8_t> data) {
    const std::size_t len = data.size();
    if (len < 18) return std::nullopt;
    for (std::size_t i = 0; i < len - 8; ++i) {
        if (data[i] != 0xFF) continue;
        const auto h = AdtsHeader::parse(data.subspan(i));
        if (!h) continue;
        // A candidate counts only if a second header can be read right after its frame: a 371-byte
        // frame at 0 needs 380 bytes of data.
        if (len < i + h->frame_len + 9) continue;
        if (AdtsHeader::parse(data.subspan(i + h->frame_len))) return i;
    }
    return std::nullopt;
}

// Accepts a single Layer III header with a usable bitrate and sample rate, such as FF FB 90. ADTS
// headers with zero layer bits, such as FF F1, do not match.
std::optional<std::size_t> find_mp3_sync(std::span<const std::uint8_t> d) {
    if (d.size() <= 3) return std::nullopt;
    for (std::size_t i = 0; i + 3 < d.size(); ++i) {
        if (d[i] == 0xFF && d[i + 1] >= 0xE0 && (d[i + 1] & 0x06) == 0x02 &&
            (d[i + 2] & 0x0C) != 0x0C && d[i + 2] >= 0x10 && d[i + 2] <= 0xEF) {
            return i;
        }
    }
    return std::nullopt;
}

util::Result<std::size_t> PeekBuf::read(std::span<std::uint8_t> buf) {
    if (pos_ < peeked_.size()) {
        const std::size_t n = std::min(buf.size(), peeked_.size() - pos_);
        std::memcpy(buf.data(), peeked_.data() + pos_, n);
        pos_ += n;
        // Frees the peeked bytes once replayed; later reads go straight to the inner reader.
        if (pos_ == peeked_.size()) {
            peeked_.clear();
            peeked_.shrink_to_fit();
            pos_ = 0;
        }
        return n;
    }
    return inner_->read(buf);
}

struct Detector {
    static util::Result<Detected> run(PeekBuf& p, std::size_t limit) {
        // Every byte read here passes the recorder's tee once, in order.
        while (p.peeked_.size() < limit) {
            const std::size_t have = p.peeked_.size();
            p.peeked_.resize(limit);
            auto r = p.inner_->read(std::span(p.peeked_).subspan(have));
            if (!r) {
                // Drops only the unfilled tail, so bytes from earlier reads can still be replayed.
                p.peeked_.resize(have);
                return util::err(r.error());
            }
            p.peeked_.resize(have + *r);
            if (*r == 0) break;
        }
        std::size_t skip = 0;
        Detected d = detect_bytes(p.peeked_, &skip);
        // Junk before the header is skipped for ADTS only; other kinds replay from the first byte.
        if (d.kind == Kind::Adts) p.pos_ = skip;
        return d;
    }
};

// The strictest test goes first and the MP3 scan last, since a lone sync can turn up by chance
// inside other data. `skip` is written only for ADTS.
Detected detect_bytes(std::span<const std::uint8_t> data, std::size_t* skip) {
    Detected d;
    if (auto i = find_adts_header(data)) {
        d.kind = Kind::Adts;
        d.adts = *AdtsHeader::parse(data.subspan(*i));
        if (skip) *skip = *i;
        return d;
    }
    if (data.size() > 3 && std::memcmp(data.data(), "OggS", 4) == 0) {
        d.kind = Kind::Ogg;
    } else if (find_mp3_sync(data)) {
        d.kind = Kind::Mp3;
    }
    return d;
}

util::Result<Detected> detect_format(PeekBuf& peek, std::size_t limit) {
    return Detector::run(peek, limit);
}

// The stream ending early is an error, but an empty `out` succeeds without reading, as for a frame
// with no payload.
util::Status AdtsFormat::read_exact(std::span<std::uint8_t> out) {
    std::size_t got = 0;
    while (got < out.size()) {
        auto r = reader_->read(out.subspan(got));
        if (!r) return util::err(r.error());
        if (*r == 0) return util::err("fin de flux");
        got += *r;
    }
    return {};
}

util::Result<AdtsFormat> AdtsFormat::try_new(util::ByteReader& reader) {
    AdtsFormat f(reader, {});
    std::uint8_t h[9];
    if (auto s = f.read_exact(std::span(h, 7)); !s) return util::err(s.error());
    // The CRC rule needs 9 bytes: judge the 7-byte form first, read the CRC when it says so.
    const bool crc = (h[1] & 1) == 0;
    if (crc) {
        // Checked before asking for two more bytes, so a stream that is not ADTS is refused
        // without another read.
        if (h[0] != 0xFF || h[1] < 0xF0) return util::err("adts: en-tête invalide");
        if (auto s = f.read_exact(std::span(h + 7, 2)); !s) return util::err(s.error());
    }
    const auto hdr = AdtsHeader::parse(std::span(h, crc ? 9 : 7));
    if (!hdr) return util::err("adts: en-tête invalide");
    if (hdr->channels == 0) return util::err("adts: configuration de canaux non supportée");
    // These header bytes are already consumed, so next_packet() takes its first header from here.
    f.first_ = *hdr;
    return f;
}

util::Result<Packet> AdtsFormat::next_packet() {
    AdtsHeader h = first_;
    if (!first_pending_) {
        std::uint8_t b[9];
        if (auto s = read_exact(std::span(b, 7)); !s) return util::err(s.error());
        const bool crc = (b[1] & 1) == 0;
        if (crc) {
            if (auto s = read_exact(std::span(b + 7, 2)); !s) return util::err(s.error());
        }
        const auto p = AdtsHeader::parse(std::span(b, crc ? 9 : 7));
        if (!p) return util::err("adts: en-tête invalide");
        h = *p;
    }
    first_pending_ = false;
    Packet pk;
    pk.ts = ts_;
    pk.payload.resize(h.frame_len - h.header_len());
    if (auto s = read_exact(pk.payload); !s) return util::err(s.error());
    // Each packet advances the time by 1024 samples, stopping at the maximum instead of wrapping
    // to zero.
    ts_ = ts_ > std::numeric_limits<std::uint64_t>::max() - 1024
              ? std::numeric_limits<std::uint64_t>::max()
              : ts_ + 1024;
    return pk;
}

}  // namespace adts
