// The ICY reader fed arbitrary bytes in arbitrary chunkings with an arbitrary interval, over
// one or more connections: no crash, never more audio out than bytes in, a published title is
// always valid UTF-8, and without an interval the bytes pass through unchanged.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "radio/icy.h"
#include "util/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    // Header: the interval (0 = none) and a chunking seed.
    const std::uint64_t metaint = (std::uint64_t{data[0]} << 8 | data[1]) % 3000;
    std::uint32_t seed = data[2] | (std::uint32_t{data[3]} << 8);
    data += 4;
    size -= 4;
    auto q = std::make_shared<radio::BoundedQueue>(1 << 22);
    auto gen = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto title = std::make_shared<backend::StreamTitle>();
    radio::IcyStripper icy(std::make_unique<radio::StreamBuf>(q, nullptr, gen), title);
    const std::optional<std::uint64_t> mi =
        metaint ? std::optional<std::uint64_t>(metaint) : std::nullopt;
    std::size_t at = 0;
    std::uint64_t g = 0;
    while (at < size) {
        seed = seed * 1103515245u + 12345u;
        const std::size_t n = std::min<std::size_t>(size - at, 1 + (seed >> 16) % 700);
        // Now and then a new connection.
        if ((seed & 0xFF) == 7) gen->store(++g);
        q->push(radio::Chunk{g, mi, std::vector<std::uint8_t>(data + at, data + at + n)});
        at += n;
    }
    q->finish();
    std::vector<std::uint8_t> out, buf(1 + seed % 5000);
    for (;;) {
        auto r = icy.read(buf);
        if (!r || *r == 0) break;
        if (*r > buf.size()) std::abort();
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(*r));
    }
    if (out.size() > size) std::abort();
    if (!mi && g == 0 &&
        (out.size() != size || (size > 0 && std::memcmp(out.data(), data, size) != 0))) {
        std::abort();
    }
    {
        std::lock_guard lock(title->mutex);
        if (title->text && !util::is_utf8(*title->text)) std::abort();
    }
    (void)radio::parse_icy_title(
        std::string_view(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 4080)));
    return 0;
}
