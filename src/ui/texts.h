#pragma once
// The table of the 178 UI texts, in French (lang 0, and any value but 1) and English (lang 1).
// Entries are views of constant strings: a lookup allocates nothing; a caller that keeps a
// text beyond the frame copies it.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ui {

inline constexpr size_t kTextCount = 178;

struct UiTexts {
    std::array<std::string_view, kTextCount> text;
    constexpr std::string_view operator[](size_t n) const { return text[n]; }
    // NUL-terminated form for ImGui calls (every entry is a string literal).
    const char* c(size_t n) const { return text[n].data(); }
};

const UiTexts& tr(uint8_t lang);

// A text the program shows beyond the table (an error text, made in French as every failure
// text is), in the language `lang`: in English the parts of `text` that are the program's own
// French texts are given in English; the rest (texts of the table's kind that stay French,
// names, a library's own message) is kept as it is.
std::string own_text(uint8_t lang, std::string_view text);

}  // namespace ui
