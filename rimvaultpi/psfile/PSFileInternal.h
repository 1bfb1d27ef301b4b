// Helpers shared by the source files of CPSFile: bounded reads and writes at file offsets,
// the date and time fields of packets and clips, the texts of the stream map.
#pragma once

#include <errno.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <ctime>

#include "rimvaultpi/psfile/PSFile.h"
#include "rimvaultpi/psfile/PSLayout.h"

static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64: media files may exceed 2 GiB");

namespace psfile_detail {

using namespace pslayout;

inline constexpr size_t kMaxPathLen = 4095;

inline bool EntryValid(const _PSFILE_ENTRY& e) {
    return Get(e.bytes, kEntSlot) < PSFILE_SLOTS &&
           !(Get(e.bytes, kEntPrev) == 0 && Get(e.bytes, kEntNext) == 0);
}

// Splits a stored time of day into the packet's date and time fields; a time of day past
// midnight is moved into the next day.
inline void FillTimes(uint16_t date, uint32_t msOfDay, _PSFILE_PACKET& p) {
    if (msOfDay >= PSFILE_MS_PER_DAY) {
        msOfDay -= PSFILE_MS_PER_DAY;
        date = static_cast<uint16_t>(date + 1);
    }
    p.packedDate = date;
    p.year = static_cast<uint16_t>((date >> 9) + 2000);
    p.month = (date >> 5) & 0x0F;
    p.day = date & 0x1F;
    p.msOfDay = msOfDay;
    p.hour = static_cast<int32_t>(msOfDay / 3600000);
    p.minute = static_cast<int32_t>(msOfDay / 60000 % 60);
    p.second = static_cast<int32_t>(msOfDay / 1000 % 60);
    p.millisecond = static_cast<int32_t>(msOfDay % 1000);
}

inline void FillTm(uint16_t date, uint32_t msOfDay, struct tm& t) {
    _PSFILE_PACKET p{};
    FillTimes(date, msOfDay, p);
    t = {};
    t.tm_sec = p.second;
    t.tm_min = p.minute;
    t.tm_hour = p.hour;
    t.tm_mday = p.day;
    t.tm_mon = p.month - 1;
    t.tm_year = p.year - 1900;
    t.tm_wday = -1;
    t.tm_yday = -1;
    t.tm_isdst = 0;
}

// Copies a NUL-padded text of the stream map into a terminated buffer.
// The index entry of a packet whose header is `header`: slot, frame type, codec, length, date,
// time of day, position (in grid steps from the data start) and frames since the slot's last
// key frame; it has no previous or next entry yet.
inline _PSFILE_ENTRY PacketEntry(const uint8_t* header, uint32_t length, uint16_t date,
                                 uint32_t msOfDay, uint32_t position, uint16_t gop) {
    _PSFILE_ENTRY e{};
    Put(e.bytes, kEntSlot, static_cast<uint8_t>(PSSlotFromStreamId(header[kPktStreamId])));
    Put(e.bytes, kEntType, header[kPktType]);
    Put(e.bytes, kEntCodec, header[kPktCodec]);
    Put(e.bytes, kEntDate, date);
    Put(e.bytes, kEntTime, msOfDay);
    Put(e.bytes, kEntPosition, position);
    Put(e.bytes, kEntPrev, kNone);
    Put(e.bytes, kEntNext, kNone);
    Put(e.bytes, kEntGop, gop);
    PutEntryLength(e, length);
    return e;
}

inline void CopyText(char (&out)[kMapTextSize + 1], const uint8_t* text) {
    std::memcpy(out, text, kMapTextSize);
    out[kMapTextSize] = '\0';
}

// Runs `transfer(bytes, count, offset)` (pread or pwrite) until all `length` bytes are done;
// false on an error or when nothing more moves.
template <typename Byte, typename Transfer>
bool WholeAt(Byte* bytes, size_t length, int64_t offset, Transfer transfer) {
    while (length > 0) {
        const ssize_t n = transfer(bytes, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        length -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

// Writes exactly `length` bytes at `offset` without moving the file offset; false on failure.
inline bool WriteAt(int fd, const void* bytes, size_t length, int64_t offset) {
    return WholeAt(static_cast<const uint8_t*>(bytes), length, offset,
                   [fd](const uint8_t* p, size_t n, off_t at) { return ::pwrite(fd, p, n, at); });
}

// Reads exactly `length` bytes at `offset`; false on a short read or an error.
inline bool ReadAt(int fd, void* out, size_t length, int64_t offset) {
    return WholeAt(static_cast<uint8_t*>(out), length, offset,
                   [fd](uint8_t* p, size_t n, off_t at) { return ::pread(fd, p, n, at); });
}

}  // namespace psfile_detail
