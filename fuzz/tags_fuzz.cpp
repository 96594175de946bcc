// Feeds arbitrary file heads to the ID3v2 tag reader (which also reads the MP3 length).
#include <cstddef>
#include <cstdint>
#include <span>

#include "loudness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)loudness::probe_tags(std::span<const uint8_t>(data, size));
    return 0;
}
