#pragma once
// Cuts an Ogg byte stream into whole pages and keeps its header pages, so that a recording
// begun in the middle of a stream can open with them and start at a page boundary.
//
// A page is taken once its capture pattern, header, segment table and body are all there and
// its checksum holds; bytes that belong to no page (the rest of a page cut by a reconnection)
// are skipped. The header pages are the beginning-of-stream pages and the pages after them up
// to the first one that carries audio (a granule position other than 0 or −1); a new
// beginning-of-stream page (the next link of a chained stream) starts a new set.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace recorder {

class OggPager {
  public:
    // The header pages are kept up to this many bytes; a larger set (a huge picture in the
    // comments) is not kept at all.
    static constexpr std::size_t kMaxHead = 1024 * 1024;

    // Appends bytes and calls on_page(page, head) for each whole page found, in order, where
    // head holds the header pages of the page's stream that came before it.
    template <typename OnPage>
    void push(std::span<const std::uint8_t> bytes, OnPage&& on_page) {
        buf_.insert(buf_.end(), bytes.begin(), bytes.end());
        std::size_t off = 0;
        for (;;) {
            const Found f = next_page(off);
            if (f.len == 0) {
                off = f.at;
                break;
            }
            const std::span<const std::uint8_t> page(buf_.data() + f.at, f.len);
            const bool header = classify(page);
            on_page(page, std::span<const std::uint8_t>(head_));
            if (header) keep_head(page);
            off = f.at + f.len;
        }
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(off));
    }

    // The header pages seen so far for the current stream.
    std::span<const std::uint8_t> head() const { return head_; }

    // The checksum of an Ogg page (computed with its checksum field as zeros).
    static std::uint32_t page_crc(std::span<const std::uint8_t> page);

  private:
    struct Found {
        std::size_t at = 0;   // where the page starts, or where to resume when len is 0
        std::size_t len = 0;  // 0: no whole page from `at` yet
    };
    Found next_page(std::size_t from) const;
    // True for a header page; opens a new header set at a beginning-of-stream page.
    bool classify(std::span<const std::uint8_t> page);
    void keep_head(std::span<const std::uint8_t> page);

    std::vector<std::uint8_t> buf_;   // bytes not yet cut into pages
    std::vector<std::uint8_t> head_;  // the header pages of the current stream
    bool in_head_ = false;            // the pages seen last were header pages
    bool head_too_big_ = false;       // the current set outgrew kMaxHead
};

}  // namespace recorder
