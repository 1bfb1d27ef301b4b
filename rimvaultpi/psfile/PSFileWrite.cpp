// CPSFile: appending packets. Each frame gets its 32-byte header and padding, goes to the media
// file (or to the held-back batch) and gets its index entry, linked into its slot's chain.
#include <errno.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "rimvaultpi/psfile/PSBytes.h"
#include "rimvaultpi/psfile/PSFile.h"
#include "rimvaultpi/psfile/PSFileInternal.h"
#include "rimvaultpi/psfile/PSLayout.h"

using namespace psbytes;
using namespace pslayout;
using namespace psfile_detail;

namespace {

// Media space reserved ahead of the packets (see ReserveMedia).
constexpr int64_t kMediaReserveStep = int64_t{8} << 20;

// Writes every byte of the vectors at the descriptor's position; returns the bytes written.
uint64_t WriteAll(int fd, struct iovec* iov, int count) {
    uint64_t total = 0;
    while (count > 0) {
        ssize_t n = ::writev(fd, iov, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (n == 0) break;
        total += static_cast<uint64_t>(n);
        size_t left = static_cast<size_t>(n);
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return total;
}

}  // namespace

int64_t CPSFile::WriteMedia(const void* bytes, uint64_t length) {
    if (mediaFd_ < 0 || Flush() != PSFILE_OK) return 0;
    struct iovec iov = {const_cast<void*>(bytes), static_cast<size_t>(length)};
    return static_cast<int64_t>(WriteAll(mediaFd_, &iov, 1));
}

int32_t CPSFile::Write(const _PSFILE_PACKET& p) {
    if (p.channel >= PSFILE_SLOTS) return PSFILE_EINVAL;

    if (p.data != nullptr && p.size != 0) {
        // Copy of a stored packet: it takes this recording's stream id, codec and attribute.
        if (p.size < kPacketHeaderSize) return PSFILE_EINVAL;
        uint8_t h[kPacketHeaderSize];
        std::memcpy(h, p.data, sizeof(h));
        const auto& rec = w_.channelRecords[p.channel];
        h[kPktStreamId] = streamIds_[p.channel];
        h[kPktType] |= p.flags & 0xE0;
        h[kPktCodec] =
            static_cast<uint8_t>((Get(rec, kRecCodec) & 0x0F) | 0xC0 | (Get(rec, kRecAttr) << 4));
        const uint32_t padding = (h[kPktPadding] & 0xE0) == 0xC0 ? (h[kPktPadding] & 0x1F) : 0;
        const uint64_t length = uint64_t{p.size} + padding;
        if (length >= PSFILE_MAX_PACKET) return PSFILE_EINVAL;
        return WritePacket(h, sizeof(h), p.data + kPacketHeaderSize, p.size - kPacketHeaderSize,
                           padding, static_cast<uint32_t>(length));
    }

    if (p.tagBytes != 0 && p.tags == nullptr) return PSFILE_EINVAL;
    if (p.payloadSize != 0 && p.payload == nullptr) return PSFILE_EINVAL;
    const uint64_t tagArea = uint64_t{4} * p.tagBytes / 3;
    if (11 + tagArea > 127) return PSFILE_EINVAL;
    const uint32_t a = static_cast<uint32_t>(tagArea);
    const uint32_t items = p.tagBytes / 3;
    const uint32_t ms =
        static_cast<uint32_t>(p.hour) * 3600000u + static_cast<uint32_t>(p.minute) * 60000u +
        static_cast<uint32_t>(p.second) * 1000u + static_cast<uint32_t>(p.millisecond);
    const uint64_t dts = uint64_t{ms} * 90;
    const uint64_t pts = (uint64_t{ms} + p.ptsOffsetMs) * 90;
    const uint32_t padding =
        static_cast<uint32_t>((0 - (uint64_t{a} + p.payloadSize)) & (kPacketAlign - 1));
    const uint64_t length = kPacketHeaderSize + uint64_t{a} + p.payloadSize + padding;
    if (length >= PSFILE_MAX_PACKET) return PSFILE_EINVAL;

    uint8_t h[kPacketHeaderSize + 116] = {};
    h[2] = 0x01;
    h[kPktStreamId] = streamIds_[p.channel];
    PutBe16(h + kPktPesLength, static_cast<uint16_t>((length - 6) & 0xFFFF));
    h[6] = 0x80;
    h[7] = 0xC1;
    h[kPktHeaderLength] = static_cast<uint8_t>(23 + a);
    PutTimestamp(h + kPktPts, pts);
    PutTimestamp(h + kPktDts, dts);
    h[19] = 0x0F;
    h[kPktExtLength] = static_cast<uint8_t>(0x80 | (11 + a));
    PutLengthCode(h + kPktLength, static_cast<uint32_t>(length));
    h[kPktType] = static_cast<uint8_t>((p.frameType & 3) | 0x1C | (p.flags & 0xE0));
    const uint8_t fileAttr = streamMap_[kMapPacketAttr];
    const uint8_t r = fileAttr >= 0x80 ? p.packetAttr : fileAttr;
    h[kPktCodec] = static_cast<uint8_t>((p.codec & 0x0F) | 0xC0 | (r << 4));
    h[kPktPadding] = static_cast<uint8_t>(0xC0 | padding);
    // Unsigned arithmetic: the 7-bit year field wraps for years outside 2000..2127.
    PutLe16(h + kPktDate, static_cast<uint16_t>(((p.year - 2000u) << 9) | ((p.month << 5) & 0x1E0) |
                                                (p.day & 0x1F)));
    for (uint32_t i = 0; i < items; ++i) PutTagItem(h + kPktTags + 4 * i, p.tags + 3 * i);
    return WritePacket(h, kPacketHeaderSize + a, p.payload, p.payloadSize, padding,
                       static_cast<uint32_t>(length));
}

int32_t CPSFile::Write(const uint8_t* bytes, uint32_t length) {
    if (bytes == nullptr || length < kPacketHeaderSize || length % kPacketAlign != 0 ||
        length >= PSFILE_MAX_PACKET) {
        return PSFILE_EINVAL;
    }
    uint8_t h[kPacketHeaderSize];
    std::memcpy(h, bytes, sizeof(h));
    return WritePacket(h, sizeof(h), bytes + kPacketHeaderSize, length - kPacketHeaderSize, 0,
                       length);
}

int32_t CPSFile::WritePacket(uint8_t* header, uint32_t headerLen, const uint8_t* body,
                             uint32_t bodyLen, uint32_t padding, uint32_t length) {
    if (!writing_ || mediaFd_ < 0 || index_ == nullptr) return PSFILE_EINVAL;
    if (held_.enabled) return HoldPacket(header, headerLen, body, bodyLen, padding, length);
    const off_t end = ::lseek(mediaFd_, 0, SEEK_END);
    if (end < 0) return PSFILE_ESEEK;

    const WriteState saved = w_;
    const size_t clipBytes = clips_.size();
    const uint32_t entryNumber = EntryCount();
    int32_t rc = IndexPacket(header, length, end);
    if (rc != PSFILE_OK) return rc;

    ReserveMedia(end, length);
    static const uint8_t kZeros[kPacketAlign] = {};
    struct iovec iov[3] = {{header, headerLen},
                           {const_cast<uint8_t*>(body), bodyLen},
                           {const_cast<uint8_t*>(kZeros), padding}};
    if (WriteAll(mediaFd_, iov, 3) == length) return PSFILE_OK;

    // The packet is incomplete: take it back out of both files so that the recording stays
    // consistent and later packets still start on their 32-byte grid.
    TakeBack(saved, clipBytes, entryNumber, 1, end);
    return PSFILE_EWRITE;
}

void CPSFile::ReserveMedia(int64_t end, uint32_t length) {
    // Space reserved past the end of the file (its size stays as it is) lets the buffered
    // writes of the packets skip the file system's per-block delayed allocation; Close gives
    // back what was not used. Only an optimisation: a failure just stops it, and a packet
    // that finds no space still fails in its own write.
    if (!reserveMedia_ || end + length <= reservedEnd_) return;
    const int64_t step = std::max<int64_t>(kMediaReserveStep, length);
    reserved_ = true;  // even a failed attempt may have reserved part of the step
    if (::fallocate(mediaFd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(end),
                    static_cast<off_t>(step)) == 0) {
        reservedEnd_ = end + step;
    } else {
        reserveMedia_ = false;
    }
}

int32_t CPSFile::WriteIndex(uint8_t* header, uint32_t length, int64_t mediaPos) {
    const int32_t rc = Flush();
    return rc != PSFILE_OK ? rc : IndexPacket(header, length, mediaPos);
}

int32_t CPSFile::IndexPacket(uint8_t* header, uint32_t length, int64_t mediaPos) {
    if (!writing_ || index_ == nullptr || mediaFd_ < 0) return PSFILE_EINVAL;
    if (length < kPacketHeaderSize || length % kPacketAlign != 0 || length >= PSFILE_MAX_PACKET) {
        return PSFILE_EINVAL;
    }
    const uint32_t number = EntryCount();
    if (number == kNone) return PSFILE_EINVAL;  // the chain fields could not name another entry

    int64_t pos = mediaPos;
    if (pos == -1) {
        const off_t end = ::lseek(mediaFd_, 0, SEEK_END);
        if (end < 0) return PSFILE_ESEEK;
        pos = end;
    }
    // The index can only address packets on the 32-byte grid within 2^32 * 32 bytes.
    if (pos < dataStart_ || (pos - dataStart_) % kPacketAlign != 0 ||
        (pos - dataStart_) / kPacketAlign > int64_t{kNone}) {
        return PSFILE_EINVAL;
    }

    const uint32_t slot = PSSlotFromStreamId(header[kPktStreamId]);
    auto& rec = w_.channelRecords[slot];
    const uint32_t slotCount = Get(rec, kRecCount);

    const uint16_t gop =
        (header[kPktType] & 0x02) == 0 ? 0 : static_cast<uint16_t>(w_.framesSinceKey[slot] + 1);
    _PSFILE_ENTRY e = PacketEntry(header, length, Le16(header + kPktDate),
                                  static_cast<uint32_t>(GetTimestamp(header + kPktDts) / 90),
                                  static_cast<uint32_t>((pos - dataStart_) / kPacketAlign), gop);

    uint8_t prevCode[3];
    PutLengthCode(prevCode, w_.prevLength & 0x3FFFFF);  // all ones before the first packet
    std::memcpy(header + kPktPrevLength, prevCode, 3);

    // Link the slot's previous last entry (kept in memory) to the new one. When it is the entry
    // just before (one slot, or the same slot twice in a row), both go out in one write.
    int32_t rc = PSFILE_OK;
    if (slotCount != 0) {
        const uint32_t prevNumber = Get(rec, kRecLast);
        _PSFILE_ENTRY linked[2] = {w_.lastEntries[slot], e};
        Put(linked[0].bytes, kEntNext, number);
        Put(linked[1].bytes, kEntPrev, prevNumber);
        e = linked[1];
        if (prevNumber + 1 == number) {
            rc = WriteEntries(prevNumber, linked, 2);
        } else {
            rc = WriteEntries(prevNumber, &linked[0], 1);
            if (rc != PSFILE_OK) return rc;
            rc = WriteEntries(number, &e, 1);
        }
        if (rc != PSFILE_OK) {
            // Unlink the previous entry again (it may have been written, or written in part).
            (void)WriteEntries(prevNumber, &w_.lastEntries[slot], 1);
            return rc;
        }
    } else {
        rc = WriteEntries(number, &e, 1);
        if (rc != PSFILE_OK) return rc;
    }

    w_.framesSinceKey[slot] = gop;
    AddToRecords(e, number);
    w_.prevLength = length;
    UpdateClip(e);
    return PSFILE_OK;
}
