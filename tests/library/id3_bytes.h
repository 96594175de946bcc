#pragma once
// Byte helpers for building ID3v2 tags in tests.

#include <cstddef>
#include <string>

namespace test {

// The four 7-bit bytes of an ID3v2 size.
inline std::string synchsafe(std::size_t n) {
    return {static_cast<char>((n >> 21) & 0x7f), static_cast<char>((n >> 14) & 0x7f),
            static_cast<char>((n >> 7) & 0x7f), static_cast<char>(n & 0x7f)};
}

// A big-endian 32-bit number (ID3v2.3 frame sizes).
inline std::string be32(std::size_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
            static_cast<char>(n)};
}

}  // namespace test
