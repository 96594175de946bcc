#pragma once
// UTF-8 checks for texts that come from outside (file names, tags).

#include <string>
#include <string_view>

namespace util {

// Length of the valid UTF-8 sequence at s[i] (1 to 4), or 0 when none starts there.
size_t utf8_seq(std::string_view s, size_t i);
// True when every byte belongs to a valid UTF-8 sequence.
bool is_utf8(std::string_view s);
// The text with each invalid byte replaced by U+FFFD, for display and logs.
std::string lossy_utf8(std::string_view s);

}  // namespace util
