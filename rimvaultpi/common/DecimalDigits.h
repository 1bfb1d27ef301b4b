// Plain decimal digits read from text through the bounded reader: no sign, space or prefix,
// just the digits '0' to '9'. Callers decide what may come before and after them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rimvaultpi/common/ByteReader.h"

namespace kiv {

// Reads the run of digits at the reader's position into `value` and stops before the first
// byte that is not a digit (or at the end). False, with the reader somewhere in the run, when
// there is no digit, more than `max_digits` of them, or the value would exceed `limit`; the
// value is checked before every step, so it never wraps around.
inline bool ReadDecimalDigits(ByteReader& r, size_t max_digits, uint64_t limit, uint64_t& value) {
    value = 0;
    size_t digits = 0;
    uint8_t c = 0;
    while (r.Peek(c) && c >= '0' && c <= '9') {
        const uint64_t d = c - '0';
        if (++digits > max_digits || d > limit || value > (limit - d) / 10) return false;
        value = value * 10 + d;
        (void)r.Skip(1);
    }
    return digits > 0;
}

}  // namespace kiv
