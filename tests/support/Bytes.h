/*
 * Builds big-endian fixtures byte by byte, joins them with Cat and reads little-endian fields back
 * at an offset. The readers do no bounds check, so `at` plus the field's width must lie within the
 * vector.
 */
#pragma once
// Builds and reads byte fixtures in big- and little-endian order.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace kivtest {

using Bytes = std::vector<uint8_t>;

// Only the low 16 bits of `v` are kept: Be16(0x12345) is {0x23, 0x45}.
inline Bytes Be16(uint32_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
inline Bytes Be32(uint32_t v) {
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}
inline Bytes Be64(uint64_t v) {
    Bytes b = Be32(uint32_t(v >> 32));
    const Bytes low = Be32(uint32_t(v));
    b.insert(b.end(), low.begin(), low.end());
    return b;
}

// The parts one after the other.
inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline uint32_t Le32At(const Bytes& b, size_t at) {
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
           uint32_t{b[at + 3]} << 24;
}
inline uint16_t Le16At(const Bytes& b, size_t at) {
    return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

}  // namespace kivtest
