#pragma once
// 16-bit PCM from float samples, as WAV files and VBAN packets carry it: each sample clamped
// to [-1, 1] (NaN as 0), times 32,767, truncated toward zero, little-endian.

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace audio {

inline std::int16_t to_s16(float x) noexcept {
    float c = x == x ? x : 0.0f;
    c = c < -1.0f ? -1.0f : c;
    c = c > 1.0f ? 1.0f : c;
    return static_cast<std::int16_t>(c * 32767.0f);
}

// Writes 2 × in.size() bytes at `out`. Runs on audio threads: no allocation, no branch per
// sample on little-endian machines (eight or four at a time in vector registers).
inline void to_s16le(std::span<const float> in, std::uint8_t* out) noexcept {
    std::size_t i = 0;
#if defined(__SSE2__)
    {
        // The compiler's generic narrowing from 32 to 16 bits takes several shuffles per
        // vector on SSE2; after the clamp every value fits, so one saturating pack does it.
        const __m128 lo = _mm_set1_ps(-1.0f), hi = _mm_set1_ps(1.0f), scale = _mm_set1_ps(32767.0f);
        for (; i + 8 <= in.size(); i += 8) {
            __m128 a = _mm_loadu_ps(in.data() + i);
            __m128 b = _mm_loadu_ps(in.data() + i + 4);
            a = _mm_and_ps(a, _mm_cmpord_ps(a, a));  // NaN to 0
            b = _mm_and_ps(b, _mm_cmpord_ps(b, b));
            a = _mm_min_ps(_mm_max_ps(a, lo), hi);
            b = _mm_min_ps(_mm_max_ps(b, lo), hi);
            const __m128i u = _mm_packs_epi32(_mm_cvttps_epi32(_mm_mul_ps(a, scale)),
                                              _mm_cvttps_epi32(_mm_mul_ps(b, scale)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), u);
        }
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
        using V4 = float __attribute__((vector_size(16)));
        using V4i = std::int32_t __attribute__((vector_size(16)));
        using V4s = std::int16_t __attribute__((vector_size(8)));
        const V4 lo = {-1.0f, -1.0f, -1.0f, -1.0f}, hi = {1.0f, 1.0f, 1.0f, 1.0f};
        for (; i + 4 <= in.size(); i += 4) {
            V4 x;
            std::memcpy(&x, in.data() + i, sizeof x);
            x = reinterpret_cast<V4>(reinterpret_cast<V4i>(x) & (x == x));  // NaN to 0
            x = x < lo ? lo : x;
            x = x > hi ? hi : x;
            const V4s u = __builtin_convertvector(__builtin_convertvector(x * 32767.0f, V4i), V4s);
            std::memcpy(out + 2 * i, &u, sizeof u);
        }
    }
    const float* rest = in.data() + i;
    std::uint8_t* to = out + 2 * i;
    for (std::size_t k = 0, n = in.size() - i; k < n; ++k) {
        const auto u = static_cast<std::uint16_t>(to_s16(rest[k]));
        to[2 * k] = static_cast<std::uint8_t>(u & 0xff);
        to[2 * k + 1] = static_cast<std::uint8_t>(u >> 8);
    }
}

}  // namespace audio
