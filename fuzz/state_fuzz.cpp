// Feeds arbitrary bytes to the state-file reader; whatever it accepts must be written back
// and read again to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ui/state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = ui::parse_state(text);
    if (!parsed) return 0;
    std::string once = ui::dump_state(*parsed);
    auto again = ui::parse_state(once);
    if (!again) abort();  // the writer produced text its own reader refuses
    if (ui::dump_state(*again) != once) abort();
    return 0;
}
