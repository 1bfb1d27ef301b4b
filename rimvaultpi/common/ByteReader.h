// A bounded reader over bytes in memory that came from outside: a file, a socket, a document.
// Every read checks that its bytes are there before it touches them, and a read that does not
// fit answers false and leaves the reader where it was. Counts are 64-bit so that a count read
// from the input is never truncated before it is compared, also in a 32-bit build. Every check
// is written `count <= size - pos` (pos never exceeds size), so no sum can wrap around.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "rimvaultpi/common/ByteCodec.h"

namespace kiv {

class ByteReader {
  public:
    ByteReader() = default;
    ByteReader(const uint8_t* data, size_t size) : data_(data), size_(data ? size : 0) {}

    size_t Position() const { return pos_; }
    size_t Remaining() const { return size_ - pos_; }
    size_t Size() const { return size_; }
    // True when `count` more bytes are there.
    bool Has(uint64_t count) const { return count <= Remaining(); }

    [[nodiscard]] bool ReadU8(uint8_t& v) { return Get<1>(v, [](const uint8_t* p) { return *p; }); }
    [[nodiscard]] bool ReadBe16(uint16_t& v) { return Get<2>(v, Be16); }
    [[nodiscard]] bool ReadBe24(uint32_t& v) { return Get<3>(v, Be24); }
    [[nodiscard]] bool ReadBe32(uint32_t& v) { return Get<4>(v, Be32); }
    [[nodiscard]] bool ReadBe64(uint64_t& v) { return Get<8>(v, Be64); }
    [[nodiscard]] bool ReadLe16(uint16_t& v) { return Get<2>(v, Le16); }
    [[nodiscard]] bool ReadLe24(uint32_t& v) { return Get<3>(v, Le24); }
    [[nodiscard]] bool ReadLe32(uint32_t& v) { return Get<4>(v, Le32); }
    [[nodiscard]] bool ReadLe64(uint64_t& v) { return Get<8>(v, Le64); }

    [[nodiscard]] bool Skip(uint64_t count) {
        if (!Has(count)) return false;
        pos_ += static_cast<size_t>(count);
        return true;
    }
    // Copies the next `count` bytes to `out`.
    [[nodiscard]] bool ReadBytes(uint64_t count, uint8_t* out) {
        const uint8_t* p = nullptr;
        if (!View(count, p)) return false;
        if (count != 0) std::memcpy(out, p, static_cast<size_t>(count));
        return true;
    }
    // Points `out` at the next `count` bytes, in place, and steps over them.
    [[nodiscard]] bool View(uint64_t count, const uint8_t*& out) {
        if (!Has(count)) return false;
        out = data_ + pos_;
        pos_ += static_cast<size_t>(count);
        return true;
    }
    // A reader over the next `count` bytes only; they count as read by this reader.
    [[nodiscard]] bool Sub(uint64_t count, ByteReader& out) {
        const uint8_t* p = nullptr;
        if (!View(count, p)) return false;
        out = ByteReader(p, static_cast<size_t>(count));
        return true;
    }
    // The next byte without stepping over it.
    [[nodiscard]] bool Peek(uint8_t& v) const {
        if (!Has(1)) return false;
        v = data_[pos_];
        return true;
    }

  private:
    template <size_t N, typename T, typename Decode>
    bool Get(T& v, Decode decode) {
        if (!Has(N)) return false;
        v = decode(data_ + pos_);
        pos_ += N;
        return true;
    }

    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t pos_ = 0;
};

}  // namespace kiv
