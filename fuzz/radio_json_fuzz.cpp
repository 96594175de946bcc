// The station directory's answers and the playlist's "radio:" entries on arbitrary text: no
// crash; a station entry that reads writes back to the same record and the same text.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "radio/directory.h"
#include "radio/meta.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)radio::parse_stations(text);
    (void)radio::parse_countries(text);
    if (auto m = radio::RadioMeta::from_json(text)) {
        const std::string j = m->to_json();
        auto again = radio::RadioMeta::from_json(j);
        if (!again || !(*again == *m) || again->to_json() != j) std::abort();
    }
    return 0;
}
