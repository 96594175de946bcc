#pragma once
// ADTS, the framing of AAC radio streams: header rules, the search for a confirmed frame,
// the MPEG Layer III sync search, format detection over a peeking reader, and the ADTS
// reader that cuts a stream into raw AAC packets.

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "util/byte_reader.h"
#include "util/result.h"

namespace adts {

struct AdtsHeader {
    unsigned frame_len = 0;  // header included
    std::uint32_t sample_rate = 0;
    std::uint32_t channels = 0;  // the channel configuration, 0 to 2
    bool has_crc = false;

    // None unless the bytes start with a valid AAC LC header carrying one raw block.
    static std::optional<AdtsHeader> parse(std::span<const std::uint8_t> b);
    unsigned header_len() const { return has_crc ? 9 : 7; }
};

// Offset of the first valid header confirmed by a second one at its frame length.
std::optional<std::size_t> find_adts_header(std::span<const std::uint8_t> data);
// Offset of the first MPEG audio Layer III frame sync.
std::optional<std::size_t> find_mp3_sync(std::span<const std::uint8_t> data);

// Keeps the bytes read for detection and hands them on first.
class PeekBuf final : public util::ByteReader {
  public:
    explicit PeekBuf(util::ByteReaderPtr inner) : inner_(std::move(inner)) {}
    util::Result<std::size_t> read(std::span<std::uint8_t> buf) override;

  private:
    friend struct Detector;
    util::ByteReaderPtr inner_;
    std::vector<std::uint8_t> peeked_;
    std::size_t pos_ = 0;
};

enum class Kind { Adts, Mp3, Ogg, Unknown };

struct Detected {
    Kind kind = Kind::Unknown;
    AdtsHeader adts;  // for Kind::Adts: the first confirmed frame's header
};

// Reads up to `limit` bytes through the peeking reader (which keeps them) and decides.
// For ADTS the bytes before the first frame are dropped from the peeked bytes.
util::Result<Detected> detect_format(PeekBuf& peek, std::size_t limit = 16384);
// The same decision on bytes in memory; `skip` gets the ADTS frame's offset.
Detected detect_bytes(std::span<const std::uint8_t> data, std::size_t* skip = nullptr);

// One raw AAC frame.
struct Packet {
    std::uint64_t ts = 0;
    std::vector<std::uint8_t> payload;
};

// Cuts an ADTS byte stream into packets; stops at the first bad header (no resync).
class AdtsFormat {
  public:
    // Reads the first header: "adts: en-tête invalide", "adts: configuration de canaux non
    // supportée", or the reader's own error ("fin de flux" at its end).
    static util::Result<AdtsFormat> try_new(util::ByteReader& reader);
    const AdtsHeader& first() const { return first_; }
    // The next packet, with timestamps 0, 1,024, 2,048, …
    util::Result<Packet> next_packet();

  private:
    AdtsFormat(util::ByteReader& r, AdtsHeader h) : reader_(&r), first_(h) {}
    util::Status read_exact(std::span<std::uint8_t> out);

    util::ByteReader* reader_;
    AdtsHeader first_;
    bool first_pending_ = true;
    std::uint64_t ts_ = 0;
};

}  // namespace adts
