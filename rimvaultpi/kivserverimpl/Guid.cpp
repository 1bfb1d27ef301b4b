/*
 * Reads a UUID's text into its 16 bytes: 32 hex digits in either case, optionally split 8-4-4-4-12
 * by dashes and optionally in braces. Characters are taken through the bounded reader, so text
 * that ends early throws instead of reading past the end. Any failure throws std::runtime_error.
 */
#include "rimvaultpi/kivserverimpl/Guid.h"

#include <cstddef>
#include <stdexcept>

#include "rimvaultpi/common/ByteReader.h"

namespace rimvault {

namespace {

[[noreturn]] void Invalid() { throw std::runtime_error("invalid uuid string"); }

// Invalid never returns, so any other character ends the parse here.
uint8_t HexValue(char c) {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
    Invalid();
}

}  // namespace

Uuid ParseGuid(const std::string& text) {
    kiv::ByteReader r(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    // Throws once the text runs out.
    auto next = [&]() -> char {
        uint8_t c = 0;
        if (!r.ReadU8(c)) Invalid();
        return static_cast<char>(c);
    };

    char c = next();
    const bool braced = c == '{';
    if (braced) c = next();

    bool dashes = false;
    Uuid id{};
    // Each byte takes two hex digits. The character before byte 4 decides whether dashes are used,
    // and once they are, dashes before bytes 6, 8 and 10 are required.
    for (size_t i = 0; i < id.size(); ++i) {
        if (i != 0) c = next();
        if (i == 4) {
            dashes = c == '-';
            if (dashes) c = next();
        } else if (dashes && (i == 6 || i == 8 || i == 10)) {
            if (c != '-') Invalid();
            c = next();
        }
        const uint8_t high = HexValue(c);
        const uint8_t low = HexValue(next());
        // The first digit is the high nibble: '3' then 'F' give 0x3F.
        id.data[i] = static_cast<uint8_t>(high << 4 | low);
    }
    // The closing brace is required only after an opening one.
    if (braced && next() != '}') Invalid();
    return id;
}

}  // namespace rimvault
