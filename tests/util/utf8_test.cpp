/*
 * Pins down the UTF-8 helpers: which byte strings count as well formed, how a string is walked one
 * code point at a time, what replaces invalid bytes, and what trimming removes. The validity table
 * also goes through the strict JSON parser, so the two must agree on each entry. The tests share
 * no state.
 */
#include "util/utf8.h"

#include <gtest/gtest.h>

#include <string>

#include "util/json.h"

namespace {

TEST(Utf8, AcceptsOnlyWellFormedSequences) {
    struct Case {
        const char* name;
        std::string bytes;
        bool valid;
    };
    // Some entries sit on either side of a limit: F4 8F BF BF is U+10FFFF and passes, while F4 90
    // 80 80 would be 0x110000.
    const Case cases[] = {
        {"empty", "", true},
        {"ascii", "abc", true},
        {"two bytes", "caf\xC3\xA9", true},
        {"three bytes", "\xE2\x82\xAC", true},
        {"four bytes, highest", "\xF4\x8F\xBF\xBF", true},
        {"latin-1", "caf\xE9", false},
        {"stray continuation", "\x80", false},
        {"overlong slash, two bytes", "\xC0\xAF", false},
        {"overlong NUL", "\xC0\x80", false},
        {"overlong, three bytes", "\xE0\x80\xAF", false},
        {"overlong, four bytes", "\xF0\x80\x80\xAF", false},
        {"high surrogate", "\xED\xA0\x80", false},
        {"low surrogate", "\xED\xBF\xBF", false},
        {"past U+10FFFF", "\xF4\x90\x80\x80", false},
        {"five-byte lead", "\xF8\x88\x80\x80\x80", false},
        {"cut short", "\xE2\x82", false},
        {"cut short at the end", "ok\xF0\x9F\x8E", false},
        {"continuation missing", "\xC3(", false},
    };
    // No input holds a quote, backslash or ASCII control character, so once quoted for JSON only
    // its encoding can make it fail.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(util::is_utf8(c.bytes), c.valid);
        // The JSON files the player reads are held to the same rule.
        EXPECT_EQ(util::parse_strict("\"" + c.bytes + "\"").ok(), c.valid);
    }
}

TEST(Utf8, DecodesCodePointsAndReplacesInvalidBytes) {
    const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5";
    const char32_t cps[] = {U'a', U'é', U'€', U'🎵'};
    size_t i = 0;
    for (const char32_t cp : cps) {
        const auto c = util::utf8_decode(s, i);
        ASSERT_NE(c.len, 0u);
        EXPECT_EQ(c.cp, cp);
        i += c.len;
    }
    // The lengths 1, 2, 3 and 4 add up to the string's 10 bytes; decoding at the end reports
    // length 0.
    EXPECT_EQ(i, s.size());
    EXPECT_EQ(util::utf8_decode(s, s.size()).len, 0u);
    // Each bad byte gets its own U+FFFD: two for C0 AF, three for ED A0 80. The literal is split
    // because b is a hex digit and would extend the escape before it.
    EXPECT_EQ(util::lossy_utf8("a\xC0\xAF"
                               "b\xED\xA0\x80"),
              "a\xEF\xBF\xBD\xEF\xBF\xBD"
              "b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace

TEST(Utf8, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
    struct Case {
        std::string_view in, out;
    };
    // A0 counts as part of a no-break space only after C2.
    const Case cases[] = {
        {"", ""},
        {" \t\n", ""},
        {"\xc2\xa0"
         "a b"
         "\xe3\x80\x80",
         "a b"},  // no-break space, ideographic space
        {"\xe2\x80\xaf"
         "x"
         "\xe2\x81\x9f\xc2\x85",
         "x"},  // U+202F, U+205F, U+0085
        {"\xe2\x80\x8b"
         "x",
         "\xe2\x80\x8b"
         "x"},                           // zero-width space is not white space
        {"\xff x \xff", "\xff x \xff"},  // an invalid byte stops each side
        {"\xa0"
         "x",
         "\xa0"
         "x"},  // a lone continuation byte too
    };
    for (const auto& c : cases)
        EXPECT_EQ(util::trim_space(c.in), c.out) << c.in;
}
