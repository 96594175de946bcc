// Checks the quick ID3v2 text-frame reader against TagLib's on arbitrary tags: whenever the
// quick reader answers, its pairs must be TagLib's. The first byte picks the shape: a whole
// head as it comes, or (most inputs) frames behind a well-formed 2.3 or 2.4 header, so that
// the search spends its time inside the frames.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "loudness/id3_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t shape = data[0];
    std::span<const uint8_t> rest(data + 1, size - 1);
    std::vector<uint8_t> head;
    if (shape & 0x80) {
        head.assign(rest.begin(), rest.end());
    } else {
        const std::size_t n = rest.size() & 0x0FFFFFFF;
        head = {'I',
                'D',
                '3',
                static_cast<uint8_t>(shape & 1 ? 4 : 3),
                0,
                0,
                static_cast<uint8_t>(n >> 21 & 0x7F),
                static_cast<uint8_t>(n >> 14 & 0x7F),
                static_cast<uint8_t>(n >> 7 & 0x7F),
                static_cast<uint8_t>(n & 0x7F)};
        head.insert(head.end(), rest.begin(), rest.end());
    }
    const auto quick = loudness::id3::quick_text_frames(head);
    if (quick && *quick != loudness::id3::taglib_text_frames(head)) std::abort();
    return 0;
}
