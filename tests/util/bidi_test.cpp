/*
 * Checks that util::visual_order turns logical text into display order with joined Arabic forms,
 * and that util::has_rtl tells whether a string holds right-to-left text. One table drives both:
 * each row's input goes through the two functions, and a failure prints the row's name. Empty
 * input is checked after the table.
 */
#include "util/bidi.h"

#include <gtest/gtest.h>

namespace {

// Laila (ل ي ل ى) joined: initial lam, medial yeh, medial lam, final alef maksura.
constexpr const char* kLailaLogical = "ليلى";
// Stored leftmost glyph first: final alef maksura, medial lam, medial yeh, initial lam, so the
// first letter read comes last.
constexpr const char* kLailaVisual = "\uFEF0\uFEE0\uFEF4\uFEDF";

TEST(Bidi, LinesComeOutInVisualOrderWithJoinedForms) {
    const std::string laila = kLailaVisual;
    struct Case {
        const char* name;
        std::string in, out;
        // Rows that omit this expect has_rtl to be true.
        bool rtl = true;
    } cases[] = {
        {"left-to-right text is left alone", "Кино Ωμέγα 東京 café", "Кино Ωμέγα 東京 café", false},
        {"an Arabic word is joined and reversed", kLailaLogical, laila},
        {"lam then alef is one ligature", "لا", "\uFEFB"},
        {"Hebrew is reversed, not shaped", "שלום", "םולש"},
        {"a Latin line keeps its order around an Arabic run",
         std::string("Fairouz - ") + kLailaLogical + " (live)", "Fairouz - " + laila + " (live)"},
        {"an Arabic line puts Latin and numbers on its left, each read left to right",
         std::string(kLailaLogical) + " 2024 ABC", "ABC 2024 " + laila},
        {"brackets in a right-to-left line are mirrored", std::string("(") + kLailaLogical + ")",
         "(" + laila + ")"},
        {"invalid bytes become U+FFFD",
         "\xff"
         "ש",
         "ש\uFFFD"},
        {"bidi controls are dropped",
         "\u202B"
         "שלום"
         "\u202C",
         "םולש"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(util::visual_order(c.in), c.out) << c.name;
        EXPECT_EQ(util::has_rtl(c.in), c.rtl) << c.name;
    }
    EXPECT_FALSE(util::has_rtl(""));
    EXPECT_EQ(util::visual_order(""), "");
}

}  // namespace
