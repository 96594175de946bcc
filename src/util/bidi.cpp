/*
 * Reorders UTF-8 text for drawing with ICU, which works on UTF-16. has_rtl lets plain
 * left-to-right text skip the work; the rest is converted, shaped, reordered and converted back.
 * Shaping precedes reordering because joined forms depend on the logical neighbours. A failed step
 * returns the input unchanged, except shaping, after which the unjoined letters go on.
 */
#include "util/bidi.h"

#include <unicode/ubidi.h>
#include <unicode/ushape.h>
#include <unicode/ustring.h>

#include <memory>
#include <vector>

namespace util {
namespace {

// The lowest range starts at U+0590, encoded D6 90. has_rtl skips bytes below D6 on that basis, so
// a lower range here needs a lower threshold there.
bool rtl_code_point(UChar32 c) {
    return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) ||
           (c >= 0xFE70 && c <= 0xFEFF) || (c >= 0x10800 && c <= 0x10FFF) ||
           (c >= 0x1E800 && c <= 0x1EFFF);
}

struct BidiClose {
    void operator()(UBiDi* b) const noexcept { ubidi_close(b); }
};

}  // namespace

bool has_rtl(std::string_view utf8) {
    const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
    const auto n = static_cast<int32_t>(utf8.size());
    for (int32_t i = 0; i < n;) {
        if (s[i] < 0xD6) {  // below U+0580 (a lead byte of Armenian or earlier, or ASCII)
            ++i;
            continue;
        }
        UChar32 c = 0;
        U8_NEXT(s, i, n, c);
        // U8_NEXT gives a negative value for an ill-formed sequence and still advances, so the
        // loop ends on broken text.
        if (c >= 0 && rtl_code_point(c)) return true;
    }
    return false;
}

std::string visual_order(std::string_view utf8) {
    if (!has_rtl(utf8)) return std::string(utf8);
    UErrorCode err = U_ZERO_ERROR;
    int32_t len = 0;
    // Measures only: with no buffer, ICU reports an overflow and sets len. The error is reset
    // before the next call because ICU functions do nothing when entered with a failure.
    u_strFromUTF8WithSub(nullptr, 0, &len, utf8.data(), static_cast<int32_t>(utf8.size()), 0xFFFD,
                         nullptr, &err);
    if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return std::string(utf8);
    std::vector<UChar> logical(static_cast<size_t>(len) + 1);
    err = U_ZERO_ERROR;
    u_strFromUTF8WithSub(logical.data(), len + 1, &len, utf8.data(),
                         static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &err);
    if (U_FAILURE(err)) return std::string(utf8);

    // Joined forms first, in logical order; a lam-alef pair becomes one ligature.
    const uint32_t shape =
        U_SHAPE_LETTERS_SHAPE | U_SHAPE_TEXT_DIRECTION_LOGICAL | U_SHAPE_LENGTH_GROW_SHRINK;
    std::vector<UChar> shaped(static_cast<size_t>(len) * 2 + 1);
    err = U_ZERO_ERROR;
    int32_t shaped_len = u_shapeArabic(logical.data(), len, shaped.data(),
                                       static_cast<int32_t>(shaped.size()), shape, &err);
    if (U_FAILURE(err)) {
        shaped.assign(logical.begin(), logical.begin() + len);
        shaped_len = len;
    }

    std::unique_ptr<UBiDi, BidiClose> bidi(ubidi_open());
    if (!bidi) return std::string(utf8);
    err = U_ZERO_ERROR;
    // The bidi object refers to the text in shaped without copying it, so that buffer must stay
    // unchanged until ubidi_writeReordered is done.
    ubidi_setPara(bidi.get(), shaped.data(), shaped_len, UBIDI_DEFAULT_LTR, nullptr, &err);
    if (U_FAILURE(err)) return std::string(utf8);
    std::vector<UChar> visual(static_cast<size_t>(shaped_len) + 1);
    err = U_ZERO_ERROR;
    const int32_t visual_len =
        ubidi_writeReordered(bidi.get(), visual.data(), static_cast<int32_t>(visual.size()),
                             UBIDI_DO_MIRRORING | UBIDI_REMOVE_BIDI_CONTROLS, &err);
    if (U_FAILURE(err)) return std::string(utf8);

    int32_t out_len = 0;
    err = U_ZERO_ERROR;
    u_strToUTF8WithSub(nullptr, 0, &out_len, visual.data(), visual_len, 0xFFFD, nullptr, &err);
    if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return std::string(utf8);
    std::string out(static_cast<size_t>(out_len), '\0');
    err = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), out_len, &out_len, visual.data(), visual_len, 0xFFFD, nullptr,
                       &err);
    // The buffer holds exactly out_len bytes, leaving ICU no room for a terminator; the resulting
    // warning is no failure, since std::string keeps its own.
    if (U_FAILURE(err) && err != U_STRING_NOT_TERMINATED_WARNING) return std::string(utf8);
    return out;
}

}  // namespace util
