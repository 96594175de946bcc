/*
 * Separates audio from interleaved metadata as the caller reads. The read loop asks the inner
 * buffer for a chunk, copies audio up to the next block, gathers that block in block_, then hands
 * it to publish_block and counts the next interval. The counters and flags are members because an
 * interval or a block may span several chunks and several calls.
 */
#include "radio/icy.h"

#include <algorithm>

#include "util/utf8.h"

namespace radio {

namespace {

constexpr std::string_view kMarker = "StreamTitle='";

std::string_view trim(std::string_view s) {
    const auto ws = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!s.empty() && ws(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && ws(s.back()))
        s.remove_suffix(1);
    return s;
}

}  // namespace

// Searching for "';" rather than a lone apostrophe keeps those inside a title: "StreamTitle='Don't
// Stop';" gives "Don't Stop". If the pair is absent, as in "StreamTitle='Abc'", the last
// apostrophe ends the title.
std::string parse_icy_title(std::string_view text) {
    const auto at = text.find(kMarker);
    if (at != std::string_view::npos) {
        const std::string_view rest = text.substr(at + kMarker.size());
        auto end = rest.find("';");
        if (end == std::string_view::npos) end = rest.rfind('\'');
        if (end != std::string_view::npos) return std::string(rest.substr(0, end));
    }
    return std::string(trim(text));
}

IcyStripper::IcyStripper(std::unique_ptr<StreamBuf> inner, backend::SharedTitle title)
    : inner_(std::move(inner)), title_(std::move(title)) {}

// Needs a filled chunk, since the generation and interval are read from the pending one. A block
// left half read by the previous connection is dropped.
void IcyStripper::begin_connection() {
    started_ = true;
    seen_generation_ = inner_->pending_generation();
    metaint_ = inner_->pending_metaint();
    remaining_ = metaint_.value_or(0);
    in_block_ = false;
    block_.clear();
}

// Blocks come in multiples of 16 bytes, so trailing NULs are padding and are cut before parsing.
// An empty title leaves the previous one in place, and the lock covers only the final assignment.
void IcyStripper::publish_block() {
    std::string_view text(block_);
    while (!text.empty() && text.back() == '\0')
        text.remove_suffix(1);
    if (!util::is_utf8(text)) return;  // Latin-1 and other encodings are ignored
    std::string t = parse_icy_title(text);
    if (t.empty() || !title_) return;
    std::lock_guard lock(title_->mutex);
    title_->text = std::move(t);
}

util::Result<std::size_t> IcyStripper::read(std::span<std::uint8_t> buf) {
    std::size_t sum = 0;
    while (sum < buf.size()) {
        // Gathered bytes are handed back rather than waiting for the network.
        if (sum > 0 && inner_->pending() == 0) break;
        if (!inner_->fill()) {
            // The end where a length byte or a block was due.
            if (in_block_ || (started_ && metaint_ && remaining_ == 0)) {
                return util::err("failed to fill whole buffer");
            }
            break;
        }
        if (!started_ || inner_->pending_generation() != seen_generation_) begin_connection();
        if (!metaint_) {
            sum += inner_->take(buf.subspan(sum));
            break;
        }
        if (remaining_ == 0) {
            if (!in_block_) {
                in_block_ = true;
                need_length_ = true;
                block_.clear();
            }
            if (need_length_) {
                std::uint8_t len = 0;
                inner_->take(std::span(&len, 1));
                need_length_ = false;
                // A length byte of 3 announces 48 bytes; 0 announces none, so block_ stays empty
                // and the current title is kept.
                block_left_ = std::size_t{len} * 16;
            }
            while (block_left_ > 0 && inner_->pending() > 0) {
                std::uint8_t tmp[512];
                const std::size_t n =
                    inner_->take(std::span(tmp, std::min(sizeof tmp, block_left_)));
                block_.append(reinterpret_cast<const char*>(tmp), n);
                block_left_ -= n;
            }
            if (block_left_ > 0) continue;  // the rest of the block is in the next chunk
            if (!block_.empty()) publish_block();
            in_block_ = false;
            remaining_ = *metaint_;
            continue;
        }
        // Stops the copy at the next length byte: with 100 bytes remaining and 4096 free in the
        // buffer, at most 100 are taken.
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, buf.size() - sum));
        const std::size_t n = inner_->take(buf.subspan(sum, want));
        remaining_ -= n;
        sum += n;
    }
    return sum;
}

}  // namespace radio
