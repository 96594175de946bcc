// The query of /api/stream: its numbers, read as the browser may send them.

#include <algorithm>
#include <limits>

#include "stream.h"

namespace stream {

// The overflow test runs before the multiplication: with max 255 and v 25, digit 5 passes (250 /
// 10 = 25) and digit 6 fails (249 / 10 = 24). max must be at least 9, or max - digit could wrap.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (v > (max - digit) / 10) return std::nullopt;
        v = v * 10 + digit;
    }
    return v;
}

// "500000" is clamped to 192,000 and "0" to 3,000, but "5000000000" exceeds 32 bits, counts as
// unreadable and gives the default.
std::uint32_t parse_rate(std::optional<std::string_view> text) {
    if (!text) return kDefaultRate;
    auto v = parse_unsigned(*text, std::numeric_limits<std::uint32_t>::max());
    if (!v) return kDefaultRate;
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*v, kMinRate, kMaxRate));
}

std::uint64_t parse_offset(std::optional<std::string_view> text) {
    if (!text) return 0;
    return parse_unsigned(*text, std::numeric_limits<std::uint64_t>::max()).value_or(0);
}

}  // namespace stream
