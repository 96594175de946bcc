#pragma once
// Saturating conversions from floating point, the one place the program turns a float into an
// integer whose range the value may leave: truncation toward zero, clamped to the target's
// range; NaN gives 0.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace util {

template <typename Int>
constexpr Int saturating_cast(double v) {
    static_assert(std::is_integral_v<Int>);
    constexpr Int lo = std::numeric_limits<Int>::min();
    constexpr Int hi = std::numeric_limits<Int>::max();
    if (std::isnan(v)) return 0;
    // The bounds as doubles may round up (2^63 for int64): anything at or past them saturates.
    if (v >= static_cast<double>(hi)) return hi;
    if (v <= static_cast<double>(lo)) return lo;
    return static_cast<Int>(v);
}

// Seconds as nanoseconds, saturating (NaN gives 0).
inline std::chrono::nanoseconds saturating_secs(double secs) {
    return std::chrono::nanoseconds(saturating_cast<std::int64_t>(secs * 1e9));
}

}  // namespace util
