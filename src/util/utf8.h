#pragma once
// UTF-8 checks for texts that come from outside (file names, tags, JSON, stream titles): the
// one validator of the program. Overlong forms, surrogates and values past U+10FFFF are refused.

#include <string>
#include <string_view>

namespace util {

// A code point and the length of its sequence (1 to 4); len 0 when no valid sequence starts
// at the place asked.
struct Utf8Char {
    char32_t cp = 0;
    size_t len = 0;
};

// The valid UTF-8 sequence at s[i].
Utf8Char utf8_decode(std::string_view s, size_t i);
// Length of the valid UTF-8 sequence at s[i] (1 to 4), or 0 when none starts there.
size_t utf8_seq(std::string_view s, size_t i);
// True when every byte belongs to a valid UTF-8 sequence.
bool is_utf8(std::string_view s);
// The text with each invalid byte replaced by U+FFFD, for display and logs.
std::string lossy_utf8(std::string_view s);
// Appends the UTF-8 sequence of a code point (the caller keeps it at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// The Unicode White_Space property.
bool is_white_space(char32_t c);
// Length in bytes of the white-space code point that s starts with (or ends with), else 0.
size_t space_len_front(std::string_view s);
size_t space_len_back(std::string_view s);
// The text without the Unicode white space around it; a byte that is not valid UTF-8 stops
// the trimming on its side.
std::string_view trim_space(std::string_view s);

}  // namespace util
