/*
 * Formats durations through floating-point seconds, so 1,999,600,000 ns reads 2.000s.
 */
#include "backend.h"

#include <fmt/format.h>

namespace backend {

std::string readable_secs(Duration d) {
    return fmt::format("{:.3f}s", std::chrono::duration<double>(d).count());
}

}  // namespace backend
