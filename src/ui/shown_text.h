#pragma once
// Text from outside the program (file names, tags, titles, station names, paths) as the
// windows draw it.

#include <string>
#include <string_view>

namespace ui {

// The text as drawn: right-to-left runs in visual order with joined Arabic forms (text
// without a right-to-left character as it is), its characters asked of the font service so
// that a frame drawing it is shown only once they are built. UI thread, during a frame. The
// result points into text or into buf; left-to-right text costs no allocation.
std::string_view shown(std::string_view text, std::string& buf);
std::string shown(std::string_view text);

}  // namespace ui
