// The query of /api/stream as the server reads it: the framework's form decoding, the last
// value of each key, then the rate and offset rules, checked against a plain reference.

#include <httplib.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "stream.h"

namespace {

// The reference: an optional '+', then only digits, at most `max`.
bool reference(const std::string& t, std::uint64_t max, std::uint64_t& out) {
    std::size_t i = !t.empty() && t[0] == '+' ? 1 : 0;
    if (i == t.size()) return false;
    unsigned __int128 v = 0;
    for (; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9') return false;
        v = v * 10 + static_cast<unsigned>(t[i] - '0');
        if (v > max) return false;
    }
    out = static_cast<std::uint64_t>(v);
    return true;
}

std::optional<std::string> last(const httplib::Params& p, const char* key) {
    auto [b, e] = p.equal_range(key);
    if (b == e) return std::nullopt;
    return std::prev(e)->second;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string query(reinterpret_cast<const char*>(data), size);
    httplib::Params params;
    httplib::detail::parse_query_text(query, params);
    const auto rate_text = last(params, "rate");
    const auto offset_text = last(params, "offset");
    (void)last(params, "path");

    const std::uint32_t rate = stream::parse_rate(rate_text);
    std::uint64_t v = 0;
    if (rate_text && reference(*rate_text, UINT32_MAX, v)) {
        const std::uint64_t want = v < 3000 ? 3000 : v > 192000 ? 192000 : v;
        if (rate != want) std::abort();
    } else if (rate != 44100) {
        std::abort();
    }
    const std::uint64_t offset = stream::parse_offset(offset_text);
    if (offset_text && reference(*offset_text, UINT64_MAX, v)) {
        if (offset != v) std::abort();
    } else if (offset != 0) {
        std::abort();
    }
    // Raw numbers too, outside any query.
    std::uint64_t a = 0;
    const bool ok = reference(query, UINT64_MAX, a);
    const auto b = stream::parse_unsigned(query, UINT64_MAX);
    if (ok != b.has_value() || (ok && a != *b)) std::abort();
    return 0;
}
