// CPSFile: recordings whose index is missing or unfinished. The media is scanned packet by
// packet, or the channel records and clips are counted again from the entries.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "rimvaultpi/common/ByteReader.h"
#include "rimvaultpi/common/CivilDate.h"
#include "rimvaultpi/psfile/PSBytes.h"
#include "rimvaultpi/psfile/PSFile.h"
#include "rimvaultpi/psfile/PSFileInternal.h"
#include "rimvaultpi/psfile/PSLayout.h"

using namespace psbytes;
using namespace pslayout;
using namespace psfile_detail;

namespace {

// Packed date and time of day of a UTC calendar time; the milliseconds come from `msPart`.
void DateFromSeconds(int64_t seconds, uint32_t msPart, uint16_t& date, uint32_t& msOfDay) {
    const kiv::DayAndSecond split = kiv::SplitSeconds(seconds);
    const kiv::CivilDate c = kiv::CivilFromDays(split.day);
    date = static_cast<uint16_t>((c.year - 2000) * 512 + c.month * 32 + c.day);
    msOfDay = static_cast<uint32_t>(split.second) * 1000 + msPart % 1000;
}

// The codec and packet attribute of a channel record, from a packet's codec byte.
void SetRecordCodec(uint8_t* rec, uint8_t codecByte) {
    Put(rec, kRecCodec, codecByte & 0x0F);
    Put(rec, kRecAttr, (codecByte >> 4) & 3);
}

// The fields of a packet header that the scan turns into an index entry.
struct ScannedHeader {
    uint8_t codec = 0;
    uint32_t length = 0;  // from the length code
    uint64_t dts = 0;
    uint32_t codecWord = 0;  // the codec byte and the three after it, little-endian
    uint16_t date = 0;       // the upper half of codecWord
};

// Reads those fields through a bounded reader over the header's bytes; false when the header
// does not start a packet.
bool ReadScannedHeader(const uint8_t (&h)[kPacketHeaderSize], ScannedHeader& out) {
    kiv::ByteReader r(h, sizeof h);
    uint32_t startCode = 0;
    const uint8_t* dts = nullptr;
    const uint8_t* lengthCode = nullptr;
    if (!r.ReadBe24(startCode) || startCode != 1 || !r.Skip(kPktDts - r.Position()) ||
        !r.View(5, dts) || !r.Skip(kPktLength - r.Position()) || !r.View(3, lengthCode) ||
        !r.Skip(kPktCodec - r.Position()) || !r.Peek(out.codec) || !r.ReadLe32(out.codecWord)) {
        return false;
    }
    static_assert(kPktDate == kPktCodec + 2 && kPacketHeaderSize == kPktCodec + 4,
                  "the date is the upper half of the codec word");
    out.length = GetLengthCode(lengthCode);
    out.dts = GetTimestamp(dts);
    out.date = static_cast<uint16_t>(out.codecWord >> 16);
    return true;
}

}  // namespace

void CPSFile::RebuildFromEntries() {
    // The writer stopped before it finished the index: count what the entries say. Codec and
    // attribute of slots without entries keep what the writer stored when it opened the file.
    for (auto& rec : w_.channelRecords) {
        const uint8_t codec = Get(rec, kRecCodec);
        const uint8_t attr = Get(rec, kRecAttr);
        std::memset(rec, 0, PSFILE_CHANNEL_RECORD_SIZE);
        Put(rec, kRecCodec, codec);
        Put(rec, kRecAttr, attr);
    }
    for (uint32_t number = 0; number < kNone; ++number) {
        _PSFILE_ENTRY e;
        if (Entry(number, e, false) != PSFILE_OK || !EntryValid(e)) break;
        auto& rec = w_.channelRecords[Get(e.bytes, kEntSlot)];
        if (Get(rec, kRecCount) == 0) {
            SetRecordCodec(rec, Get(e.bytes, kEntCodec));
        }
        AddToRecords(e, number);
        UpdateClip(e);
    }
    CloseClips();
}

void CPSFile::ScanMedia() {
    struct stat st;
    if (::fstat(mediaFd_, &st) != 0) return;
    const int64_t fileSize = st.st_size;
    if (fileSize <= dataStart_) return;
    entries_.reserve(
        static_cast<size_t>(std::min<int64_t>(65536, (fileSize - dataStart_) / kPacketAlign + 1)));

    int64_t pos = dataStart_;
    uint16_t framesSinceKey[PSFILE_SLOTS] = {};
    while (fileSize - pos >= kPacketHeaderSize && entries_.size() < kNone) {
        uint8_t h[kPacketHeaderSize];
        if (!ReadAt(mediaFd_, h, sizeof(h), pos)) break;
        ScannedHeader f;
        if (!ReadScannedHeader(h, f)) break;  // not a packet start
        const uint32_t length = f.length;
        // Only whole packets on the 32-byte grid that lie inside the file count.
        if (length < kPacketHeaderSize || length >= PSFILE_MAX_PACKET ||
            length % kPacketAlign != 0 || length > fileSize - pos ||
            (pos - dataStart_) / kPacketAlign > int64_t{kNone}) {
            break;
        }

        const uint32_t slot = PSSlotFromStreamId(h[kPktStreamId]);
        const uint32_t dtsMs = static_cast<uint32_t>(f.dts / 90);
        uint16_t date;
        uint32_t msOfDay;
        if (f.codec != 0xFF && (f.codec & 0x80) != 0) {
            date = f.date;
            msOfDay = dtsMs;
        } else if (f.codec != 0xFF) {
            DateFromSeconds(f.codecWord, dtsMs, date, msOfDay);
        } else if (f.codecWord != 0xFFFFFFFF) {
            date = f.date;
            msOfDay = dtsMs;
        } else {
            DateFromSeconds(static_cast<int64_t>(f.dts / 90000) + st.st_ctime, dtsMs, date,
                            msOfDay);
        }

        const uint32_t number = static_cast<uint32_t>(entries_.size());
        framesSinceKey[slot] =
            (h[kPktType] & 0x02) == 0 ? 0 : static_cast<uint16_t>(framesSinceKey[slot] + 1);
        _PSFILE_ENTRY e = PacketEntry(h, length, date, msOfDay,
                                      static_cast<uint32_t>((pos - dataStart_) / kPacketAlign),
                                      framesSinceKey[slot]);
        std::vector<uint32_t>& list = slotEntries_[slot];
        if (!list.empty()) {
            Put(e.bytes, kEntPrev, list.back());
            Put(entries_[list.back()].bytes, kEntNext, number);
        }

        auto& rec = w_.channelRecords[slot];
        if (Get(rec, kRecCount) == 0) {
            SetRecordCodec(rec, f.codec);
        }
        entries_.push_back(e);
        list.push_back(number);
        AddToRecords(e, number);
        pos += length;
    }
}
