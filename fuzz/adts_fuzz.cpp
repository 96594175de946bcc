// ADTS header rules, the confirmed-frame search, the Layer III sync search, format detection
// and the ADTS packet reader on arbitrary bytes: no crash, every answer points at what it
// claims, and the peeking reader hands every byte on once, in order.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "adts/adts.h"

namespace {

// Bytes in memory, read in pieces of varying size.
class Pieces final : public util::ByteReader {
  public:
    Pieces(std::span<const std::uint8_t> d, std::uint32_t seed) : d_(d), seed_(seed) {}
    util::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        seed_ = seed_ * 1103515245u + 12345u;
        const std::size_t n =
            std::min({buf.size(), d_.size() - at_, std::size_t{1} + (seed_ >> 16) % 4096});
        std::memcpy(buf.data(), d_.data() + at_, n);
        at_ += n;
        return n;
    }

  private:
    std::span<const std::uint8_t> d_;
    std::size_t at_ = 0;
    std::uint32_t seed_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> d(data, size);
    if (auto h = adts::AdtsHeader::parse(d)) {
        if (h->channels > 2 || h->frame_len < h->header_len() || h->sample_rate == 0 ||
            h->header_len() > size)
            std::abort();
    }
    if (auto i = adts::find_adts_header(d)) {
        auto h = adts::AdtsHeader::parse(d.subspan(*i));
        if (!h || !adts::AdtsHeader::parse(d.subspan(*i + h->frame_len))) std::abort();
    }
    if (auto i = adts::find_mp3_sync(d)) {
        if (*i + 3 >= size || d[*i] != 0xFF || (d[*i + 1] & 0x06) != 0x02) std::abort();
    }
    std::size_t skip = 0;
    const auto det = adts::detect_bytes(d, &skip);
    if (det.kind == adts::Kind::Adts && skip >= size) std::abort();

    // Detection through the peeking reader, then everything after it.
    const std::uint32_t seed = size > 0 ? data[0] : 0;
    adts::PeekBuf peek(std::make_unique<Pieces>(d, seed));
    auto found = adts::detect_format(peek, 1 + seed * 97 % 20000);
    if (!found) std::abort();  // memory never fails
    std::vector<std::uint8_t> rest, buf(777);
    for (;;) {
        auto r = peek.read(buf);
        if (!r) std::abort();
        if (*r == 0) break;
        rest.insert(rest.end(), buf.begin(), buf.begin() + static_cast<long>(*r));
    }
    if (rest.size() > size) std::abort();
    if (!rest.empty() && std::memcmp(rest.data(), data + (size - rest.size()), rest.size()) != 0)
        std::abort();
    if (found->kind != adts::Kind::Adts && rest.size() != size) std::abort();

    // The packet reader over the bytes from the first frame on.
    if (found->kind == adts::Kind::Adts) {
        Pieces frames(d.subspan(size - rest.size()), seed);
        auto f = adts::AdtsFormat::try_new(frames);
        if (!f) return 0;
        std::uint64_t ts = 0;
        for (int n = 0; n < 10000; ++n) {
            auto p = f->next_packet();
            if (!p) break;
            if (p->ts != ts || p->payload.size() > 8191) std::abort();
            ts += 1024;
        }
    }
    return 0;
}
