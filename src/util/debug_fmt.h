#pragma once
// The "Some(…)" / "None" forms that log lines use for optional values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace util {

// "Some(16000)" or "None".
std::string debug_opt(const std::optional<std::uint64_t>& v);
// "Some(\"text\")" with quotes, backslashes and control characters escaped, or "None".
std::string debug_opt(const std::optional<std::string>& v);
// The text between double quotes, escaped as above.
std::string debug_quote(std::string_view s);

}  // namespace util
