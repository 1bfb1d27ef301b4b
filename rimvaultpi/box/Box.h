#pragma once
// MP4 boxes: a bounded reader over one box payload and the base of the sample-table box readers.
// Every number in an MP4 file is big-endian. Every byte comes from an untrusted file, so nothing
// here reads past the bytes it was given or allocates from a count it has not checked.

#include <cstdint>
#include <istream>
#include <memory>
#include <vector>

#include "rimvaultpi/common/ByteCodec.h"
#include "rimvaultpi/common/ByteReader.h"

namespace rimvault {

// Reads at most `limit` bytes, taken from the stream's current position into memory when the
// reader is made (no more than the limit, nor than the stream holds). Every read answers false
// (and the reader stays failed) when it would go past the limit or past the end of the stream.
class BoxReader {
  public:
    BoxReader(std::istream& in, uint64_t limit);

    [[nodiscard]] bool read_bytes(void* out, uint64_t count);
    [[nodiscard]] bool read_u8(uint8_t& value);
    [[nodiscard]] bool read_u16(uint16_t& value);
    [[nodiscard]] bool read_u24(uint32_t& value);
    [[nodiscard]] bool read_u32(uint32_t& value);
    [[nodiscard]] bool read_u64(uint64_t& value);
    [[nodiscard]] bool skip(uint64_t count);

    // A reader over the next `count` bytes. REQUIRES: count <= remaining(); this reader is not
    // used again until end_sub(child) has been called.
    BoxReader sub(uint64_t count) const;
    // Skips what `child` (made by sub) left unread and advances past its bytes.
    [[nodiscard]] bool end_sub(BoxReader& child);

    uint64_t remaining() const { return limit_ - pos_; }
    uint64_t consumed() const { return pos_; }
    bool failed() const { return failed_; }

  private:
    using Bytes = std::shared_ptr<const std::vector<uint8_t>>;
    BoxReader(Bytes storage, kiv::ByteReader bytes, uint64_t limit)
        : storage_(std::move(storage)), bytes_(bytes), limit_(limit) {}

    // Reads one value through the ByteReader, within the limit.
    template <typename T, typename Read>
    bool read(T& value, uint64_t size, Read read_value);
    bool fail() {
        failed_ = true;
        return false;
    }

    Bytes storage_;  // the payload bytes the stream held, shared with the sub-readers
    // The bytes from this reader's position on. Fewer than remaining() when the stream ended
    // before the limit: a read past them fails as a read past the end of the stream did.
    kiv::ByteReader bytes_;
    uint64_t limit_;
    uint64_t pos_ = 0;
    bool failed_ = false;
};

// Number of `entry_size`-byte entries a table announces, checked against the bytes that hold
// them: false when count * entry_size overflows or exceeds `available`.
bool entries_fit(uint64_t count, uint64_t entry_size, uint64_t available);

// One box payload reader. process_data reads one payload from the stream's current position
// and returns the bytes it consumed, never more than `payload_length`; the stream is left
// behind the payload bytes it held. A payload that cannot be read whole (its counts do not
// fit it, or the stream ends early) leaves no entries behind and marks the box invalid.
class Box {
  public:
    virtual ~Box() = default;

    virtual int64_t process_data(std::istream& in, int64_t payload_length);
    // False when the last payload given to process_data was malformed or cut short.
    bool valid() const { return valid_; }

    // Unchecked: each reads its number of bytes at `bytes`.
    static uint32_t convert32_bit_big_endian(const uint8_t* bytes) { return kiv::Be32(bytes); }
    static uint16_t convert16_bit_big_endian(const uint8_t* bytes) { return kiv::Be16(bytes); }
    static uint8_t convert8_bit_big_endian(const uint8_t* bytes) { return bytes[0]; }

  protected:
    // Reads the payload through `reader`; false when it is malformed. Called only for a
    // payload of at least one byte.
    virtual bool read_payload(BoxReader& reader) = 0;
    // Drops whatever a failed read_payload appended.
    virtual void discard_entries() = 0;

  private:
    bool valid_ = true;
};

}  // namespace rimvault
