#pragma once
// Saturating conversion of a floating-point value to an integer type: truncation toward zero,
// values beyond the type's range become its nearest end, and NaN becomes 0. A plain cast of an
// out-of-range or NaN value is undefined behaviour; every such conversion goes through here.

#include <chrono>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>

namespace util {

template <std::integral T>
constexpr T sat_cast(double v) {
    if (std::isnan(v)) return 0;
    constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
    // The largest value as a double may round up past the range (2^64 for uint64_t), so the
    // comparison is >=.
    constexpr double hi = static_cast<double>(std::numeric_limits<T>::max());
    if (v <= lo) return std::numeric_limits<T>::min();
    if (v >= hi) return std::numeric_limits<T>::max();
    return static_cast<T>(v);
}

// Seconds as nanoseconds, saturating (NaN gives 0).
inline std::chrono::nanoseconds sat_secs(double secs) {
    return std::chrono::nanoseconds(sat_cast<std::int64_t>(secs * 1e9));
}

}  // namespace util
