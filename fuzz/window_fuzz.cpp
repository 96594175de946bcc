// Feeds arbitrary bytes to the window.json reader at the usual system scales.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ui/window.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (float scale : {1.0f, 1.5f})
        (void)ui::window::parse_windows(text, scale);
    return 0;
}
