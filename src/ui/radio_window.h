#pragma once
// The radio window's texts, as pure functions for tests.

#include <cstdint>
#include <string>
#include <string_view>

#include "radio/directory.h"
#include "ui/texts.h"

namespace ui {

// The bitrate field: trimmed, one leading "+" allowed, a u32 in decimal; 0 otherwise.
std::uint32_t parse_bitrate(std::string_view text);
// Favourites row detail: "{codec} {bitrate}k", "? {bitrate}k" or nothing.
std::string fav_detail(const radio::Station& s);
// Search row detail: country, codec, " {bitrate}k".
std::string result_detail(const radio::Station& s);
// The search tab's status line ("" for none).
std::string search_status(const UiTexts& tx, bool searching, size_t held, bool more);

}  // namespace ui
