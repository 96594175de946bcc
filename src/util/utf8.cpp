/*
 * Decodes, checks, repairs, writes and trims UTF-8 text. Validation rests on utf8_decode: the
 * checking, repairing and trimming functions step through the text by the length it returns and
 * take 0 as invalid. Encoding is separate and does no validation.
 */
#include "util/utf8.h"

#include <cstdint>

namespace util {

Utf8Char utf8_decode(std::string_view s, size_t i) {
    if (i >= s.size()) return {};
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return {c, 1};
    size_t n;
    uint32_t cp;
    if ((c >> 5) == 6) {
        n = 2;
        cp = c & 0x1F;
    } else if ((c >> 4) == 14) {
        n = 3;
        cp = c & 0x0F;
    } else if ((c >> 3) == 30) {
        n = 4;
        cp = c & 0x07;
    } else {
        return {};
    }
    // A sequence cut off by the end of the text is invalid; i is below the size here, so the
    // subtraction cannot wrap.
    if (n > s.size() - i) return {};
    for (size_t k = 1; k < n; ++k) {
        auto d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80) return {};
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not text.
    static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    // The minimum is looked up by length: C0 80 decodes to 0 in two bytes, below 0x80, so it is
    // refused as overlong.
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
    return {static_cast<char32_t>(cp), n};
}

size_t utf8_seq(std::string_view s, size_t i) {
    return utf8_decode(s, i).len;
}

bool is_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        size_t n = utf8_seq(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        size_t n = utf8_seq(s, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // Moves on by one byte only, so a valid character right after a broken sequence
            // survives: E2 82 41 gives two U+FFFD and then "A".
            ++i;
        } else {
            out.append(s, i, n);
            i += n;
        }
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
           c == 0x205f || c == 0x3000;
}

size_t space_len_front(std::string_view s) {
    const auto c = utf8_decode(s, 0);
    return c.len != 0 && is_white_space(c.cp) ? c.len : 0;
}

size_t space_len_back(std::string_view s) {
    // The last sequence starts at the last byte that is not a continuation byte.
    size_t n = 1;
    while (n < 4 && n < s.size() && (static_cast<unsigned char>(s[s.size() - n]) & 0xc0) == 0x80)
        ++n;
    // Empty text leaves n at 1 and returns here, before the subtraction below could wrap.
    if (n > s.size()) return 0;
    const auto c = utf8_decode(s, s.size() - n);
    // The sequence must reach exactly to the end: for 20 80, n is 2 but the space decodes to
    // length 1, so nothing is trimmed.
    return c.len == n && is_white_space(c.cp) ? n : 0;
}

std::string_view trim_space(std::string_view s) {
    while (const size_t n = space_len_front(s))
        s.remove_prefix(n);
    while (const size_t n = space_len_back(s))
        s.remove_suffix(n);
    return s;
}

}  // namespace util
