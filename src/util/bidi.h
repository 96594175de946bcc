#pragma once
// Right-to-left text for a renderer that draws one glyph per code point, left to right: the
// line put in visual order, with Arabic letters in their joined presentation forms (which
// the fonts hold as separate code points). Left-to-right text is left as it is.

#include <string>
#include <string_view>

namespace util {

// True when the text holds a character of a right-to-left script (Hebrew, Arabic, Syriac,
// Thaana, N'Ko and the like, with their presentation forms).
bool has_rtl(std::string_view utf8);

// The text as drawn from left to right: each paragraph takes the direction of its first
// strong character, right-to-left runs are reversed, mirrored brackets turned, bidi controls
// dropped and Arabic letters joined (lam-alef as one ligature). Text without a right-to-left
// character comes back unchanged; invalid UTF-8 becomes U+FFFD.
std::string visual_order(std::string_view utf8);

}  // namespace util
