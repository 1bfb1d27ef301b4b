#include "rimvaultpi/box/Box.h"

#include <algorithm>

namespace rimvault {
namespace {

// The payload is read in steps of at most this size, so that a length the file does not hold
// costs no more memory than the file does.
constexpr uint64_t kReadStep = uint64_t{1} << 20;
// No box this reader serves is larger in a real recording (a size table of 32 MiB lists 8
// million samples, days of video); a larger one is not loaded, and reading it fails.
constexpr uint64_t kMaxPayload = uint64_t{32} << 20;

// Up to `limit` bytes from the stream's current position: fewer when the stream ends first.
std::vector<uint8_t> read_up_to(std::istream& in, uint64_t limit) {
    std::vector<uint8_t> bytes;
    while (bytes.size() < limit && in) {
        const size_t at = bytes.size();
        const size_t step = static_cast<size_t>(std::min(kReadStep, limit - at));
        bytes.resize(at + step);
        in.read(reinterpret_cast<char*>(bytes.data() + at), static_cast<std::streamsize>(step));
        bytes.resize(at + static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    }
    return bytes;
}

}  // namespace

BoxReader::BoxReader(std::istream& in, uint64_t limit) : limit_(limit) {
    auto bytes = std::make_shared<const std::vector<uint8_t>>(
        limit <= kMaxPayload ? read_up_to(in, limit) : std::vector<uint8_t>());
    bytes_ = kiv::ByteReader(bytes->data(), bytes->size());
    storage_ = std::move(bytes);
}

template <typename T, typename Read>
bool BoxReader::read(T& value, uint64_t size, Read read_value) {
    if (failed_ || size > remaining() || !(bytes_.*read_value)(value)) return fail();
    pos_ += size;
    return true;
}

bool BoxReader::read_bytes(void* out, uint64_t count) {
    if (failed_ || count > remaining() || !bytes_.ReadBytes(count, static_cast<uint8_t*>(out))) {
        return fail();
    }
    pos_ += count;
    return true;
}

bool BoxReader::read_u8(uint8_t& value) { return read(value, 1, &kiv::ByteReader::ReadU8); }

bool BoxReader::read_u16(uint16_t& value) { return read(value, 2, &kiv::ByteReader::ReadBe16); }

bool BoxReader::read_u24(uint32_t& value) { return read(value, 3, &kiv::ByteReader::ReadBe24); }

bool BoxReader::read_u32(uint32_t& value) { return read(value, 4, &kiv::ByteReader::ReadBe32); }

bool BoxReader::read_u64(uint64_t& value) { return read(value, 8, &kiv::ByteReader::ReadBe64); }

bool BoxReader::skip(uint64_t count) {
    if (failed_ || count > remaining() || !bytes_.Skip(count)) return fail();
    pos_ += count;
    return true;
}

BoxReader BoxReader::sub(uint64_t count) const {
    // The child sees the bytes held of its range: all of them unless the stream ended inside.
    kiv::ByteReader rest = bytes_;
    kiv::ByteReader child;
    if (!rest.Sub(std::min<uint64_t>(count, rest.Remaining()), child)) child = {};
    return BoxReader(storage_, child, count);
}

bool BoxReader::end_sub(BoxReader& child) {
    // A child cut short by the end of the stream cannot be stepped over: its parent fails too.
    if (failed_ || child.limit_ > remaining() || !bytes_.Skip(child.limit_)) return fail();
    pos_ += child.limit_;
    return true;
}

bool entries_fit(uint64_t count, uint64_t entry_size, uint64_t available) {
    uint64_t bytes = 0;
    return !__builtin_mul_overflow(count, entry_size, &bytes) && bytes <= available;
}

int64_t Box::process_data(std::istream& in, int64_t payload_length) {
    valid_ = true;
    if (payload_length <= 0) return 0;
    BoxReader reader(in, static_cast<uint64_t>(payload_length));
    if (!read_payload(reader) || reader.failed()) {
        valid_ = false;
        discard_entries();
    }
    return static_cast<int64_t>(reader.consumed());
}

}  // namespace rimvault
