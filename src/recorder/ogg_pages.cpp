/*
 * Finds whole, checksummed Ogg pages in a growing byte buffer and sorts them into header and audio
 * pages. The push template drives it: next_page locates a page or tells where to resume, classify
 * updates the header state, the callback runs, and only then does keep_head add the page. That
 * order keeps a header page out of the head passed along with it.
 */
#include "recorder/ogg_pages.h"

#include <array>
#include <cstring>

namespace recorder {

namespace {

constexpr std::size_t kHeaderLen = 27;

constexpr std::array<std::uint32_t, 256> make_crc_table() {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        // Advances a single byte through the CRC, highest bit first. Entry 1 starts as 0x01000000,
        // shifts seven times to 0x80000000, and the eighth step leaves 0x04c11db7.
        std::uint32_t r = i << 24;
        for (int k = 0; k < 8; ++k)
            r = (r & 0x80000000u) ? (r << 1) ^ 0x04c11db7u : r << 1;
        t[i] = r;
    }
    return t;
}
constexpr auto kCrcTable = make_crc_table();

std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The caller must make sure that four bytes exist from i on.
bool capture_at(const std::vector<std::uint8_t>& b, std::size_t i) {
    return b[i] == 'O' && b[i + 1] == 'g' && b[i + 2] == 'g' && b[i + 3] == 'S';
}

}  // namespace

std::uint32_t OggPager::page_crc(std::span<const std::uint8_t> page) {
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < page.size(); ++i) {
        // Bytes 22 to 25 hold the checksum itself and count as zero.
        const std::uint8_t b = i >= 22 && i < 26 ? 0 : page[i];
        crc = (crc << 8) ^ kCrcTable[((crc >> 24) ^ b) & 0xff];
    }
    return crc;
}

OggPager::Found OggPager::next_page(std::size_t from) const {
    std::size_t at = from;
    while (buf_.size() >= at + 4) {
        if (!capture_at(buf_, at) || (buf_.size() >= at + 5 && buf_[at + 4] != 0)) {
            ++at;  // not a page start (version 0 only)
            continue;
        }
        // The rest may come with the next push, so the search stops here and the bytes from `at`
        // on stay buffered.
        if (buf_.size() < at + kHeaderLen) return {at, 0};
        const std::size_t segments = buf_[at + 26];
        if (buf_.size() < at + kHeaderLen + segments) return {at, 0};
        // At most 255 segments of 255 bytes, 65025, so a false capture pattern can hold the search
        // back for a bounded length only.
        std::size_t body = 0;
        for (std::size_t s = 0; s < segments; ++s)
            body += buf_[at + kHeaderLen + s];
        const std::size_t len = kHeaderLen + segments + body;
        if (buf_.size() < at + len) return {at, 0};
        const std::span<const std::uint8_t> page(buf_.data() + at, len);
        if (page_crc(page) != le32(page.data() + 22)) {
            ++at;  // a capture pattern inside other bytes, or a damaged page
            continue;
        }
        return {at, len};
    }
    return {at, 0};
}

bool OggPager::classify(std::span<const std::uint8_t> page) {
    const bool bos = (page[5] & 0x02) != 0;
    std::uint64_t granule = 0;
    for (int i = 7; i >= 0; --i)
        granule = granule << 8 | page[6 + static_cast<std::size_t>(i)];
    if (bos) {
        // Several beginning-of-stream pages in a row share one set; only the first of them clears
        // it.
        if (!in_head_) {
            // The first page of a stream, or of the next link of a chained stream.
            head_.clear();
            head_too_big_ = false;
        }
        in_head_ = true;
        return true;
    }
    // Counts only while the header run lasts: after an audio page, a page with granule 0 is no
    // header.
    if (in_head_ && (granule == 0 || granule == ~std::uint64_t{0})) return true;
    in_head_ = false;
    return false;
}

void OggPager::keep_head(std::span<const std::uint8_t> page) {
    if (head_too_big_) return;
    if (head_.size() + page.size() > kMaxHead) {
        // Part of a header set would be no use, so all of it goes until a new set begins.
        head_.clear();
        head_too_big_ = true;
        return;
    }
    head_.insert(head_.end(), page.begin(), page.end());
}

}  // namespace recorder
