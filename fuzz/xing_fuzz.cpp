// Feeds arbitrary bytes to the Xing/Info reader, at the start and after an ID3v2 skip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> bytes(data, size);
    for (auto d : {decode::xing_duration(bytes, 0), decode::mp3_duration_header(bytes)}) {
        if (d && d->count() < 0) abort();
    }
    return 0;
}
