#pragma once
// The table of the 178 UI texts, in French (lang 0, and any value but 1) and English (lang 1).
// Entries are views of constant strings: a lookup allocates nothing; a caller that keeps a
// text beyond the frame copies it.

#include <array>
#include <cstdint>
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

}  // namespace ui
