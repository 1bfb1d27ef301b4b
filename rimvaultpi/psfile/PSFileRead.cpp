// CPSFile: opening a recording for reading, the file and channel descriptions of its stream map,
// packet counts and times, and reading packets by slot, by file position or merged over slots.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "rimvaultpi/common/ByteReader.h"
#include "rimvaultpi/psfile/PSBytes.h"
#include "rimvaultpi/psfile/PSFile.h"
#include "rimvaultpi/psfile/PSFileInternal.h"
#include "rimvaultpi/psfile/PSLayout.h"

using namespace psbytes;
using namespace pslayout;
using namespace psfile_detail;

// Opens the media at the start of `path`; with an index offset of 0, the index is read from the
// separate file named `path` plus "i".
int32_t CPSFile::Open(const char* path) { return Open(path, 0, 0); }

// Any earlier recording is closed first, so a failure below leaves the object closed, not holding
// the old file.
int32_t CPSFile::Open(const char* path, int64_t mediaOffset, int64_t indexOffset) {
    Close();
    if (path == nullptr || mediaOffset < 0 || indexOffset < 0) return PSFILE_EINVAL;
    if (std::strlen(path) + 1 > kMaxPathLen) return PSFILE_EINVAL;
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return PSFILE_EOPEN;
    // A nonzero index offset means the index lives inside the media file itself at that offset, so
    // the same path is opened twice.
    const std::string indexPath = indexOffset != 0 ? std::string(path) : std::string(path) + "i";
    mediaFd_ = fd;
    index_ = std::fopen(indexPath.c_str(), "rbe");  // a missing index means: scan the media
    writing_ = false;
    return OpenRead(mediaOffset, indexOffset);
}

// Takes the caller's descriptor and stream as they are; a null `index` makes OpenRead scan the
// media instead of reading an index.
int32_t CPSFile::Open(int mediaFd, FILE* index, int64_t mediaOffset, int64_t indexOffset) {
    Close();
    if (mediaFd < 0) return PSFILE_EOPEN;
    mediaFd_ = mediaFd;
    index_ = index;
    writing_ = false;
    return OpenRead(mediaOffset, indexOffset);
}

// Resets the read state, loads and checks the index header and channel records, locates the packet
// data behind the pack header and stream map, scans the media when there is no index, and puts the
// merge cursor on entry 0.
int32_t CPSFile::OpenRead(int64_t mediaOffset, int64_t indexOffset) {
    if (mediaFd_ < 0 || writing_) return PSFILE_EINVAL;
    if (mediaOffset < 0 || indexOffset < 0) return Fail(PSFILE_EINVAL);
    indexBase_ = indexOffset;
    scanned_ = false;
    std::memset(&w_, 0, sizeof(w_));
    // The same all-ones marker the writer keeps before its first packet.
    w_.prevLength = 0xFFFFFFFF;
    clips_.clear();

    if (index_ != nullptr) {
        int32_t rc = SeekIndex(indexOffset);
        if (rc != PSFILE_OK) return Fail(rc);
        auto& h = w_.indexHeader;
        if (std::fread(h, PSFILE_INDEX_HEADER_SIZE, 1, index_) != 1) return Fail(PSFILE_EREAD);
        const uint32_t channelCount = Get(h, kHdrChannelCount);
        // The sizes in the header must equal the ones this code lays out, and the channel count
        // may not exceed the record array, so the fread below stays in bounds.
        if (Get(h, kHdrFormat) == 0 || Get(h, kHdrHeaderSize) != PSFILE_INDEX_HEADER_SIZE ||
            Get(h, kHdrChannelSize) != PSFILE_CHANNEL_RECORD_SIZE ||
            Get(h, kHdrEntrySize) != PSFILE_ENTRY_SIZE || channelCount > PSFILE_SLOTS) {
            return Fail(PSFILE_EINVAL);
        }
        if (channelCount != 0 && std::fread(w_.channelRecords, PSFILE_CHANNEL_RECORD_SIZE,
                                            channelCount, index_) != channelCount) {
            return Fail(PSFILE_EREAD);
        }
        // A header that counts no entries comes from an unfinished recording; the records and
        // clips are rebuilt from the entries actually present.
        if (EntryCount() == 0) RebuildFromEntries();
    }

    // Media: pack header and stream map, if present.
    uint8_t head[PSFILE_PACK_HEADER_SIZE];
    if (!ReadAt(mediaFd_, head, sizeof(head), mediaOffset)) return Fail(PSFILE_EREAD);
    // Only the fourth byte of the MPEG pack start code 00 00 01 BA is checked; without it the
    // packets start right at the media offset.
    if (head[3] == 0xBA) {
        std::memcpy(packHeader_, head, sizeof(head));
        const int64_t mapStart = mediaOffset + kStreamMapStart;
        uint8_t* m = streamMap_;
        // Six bytes: a 24-bit start code prefix of 1, the stream id and the big-endian length of
        // the rest of the map.
        if (!ReadAt(mediaFd_, m, 6, mapStart)) return Fail(PSFILE_EREAD);
        // Start code, stream id and the length of what follows.
        kiv::ByteReader head6(m, 6);
        uint32_t startCode = 0;
        uint8_t streamId = 0;
        uint16_t mapLength = 0;
        if (head6.ReadBe24(startCode) && startCode == 1 && head6.ReadU8(streamId) &&
            streamId == 0xBC && head6.ReadBe16(mapLength)) {
            // A map longer than the buffer is cut short in memory, but the data start still skips
            // the whole map as its length field gives it.
            const uint32_t keep = std::min<uint32_t>(mapLength, PSFILE_STREAM_MAP_SIZE - 6);
            if (!ReadAt(mediaFd_, m + 6, keep, mapStart + 6)) return Fail(PSFILE_EREAD);
            streamMapLen_ = 6 + keep;
            dataStart_ = mapStart + 6 + mapLength;
        } else {
            // A pack header without a stream map: packets follow the pack header.
            std::memset(m, 0, 6);
            dataStart_ = mapStart;
        }
    } else {
        dataStart_ = mediaOffset;
    }
    // Runs in every case, also over the cleared buffer of a file without a map.
    MakeMapTexts();

    // Without an index, the scan builds the entries and per-slot lists in memory; `scanned_` makes
    // ReadSlotEntry use those lists.
    if (index_ == nullptr) {
        scanned_ = true;
        ScanMedia();
    }

    // Invariant of the merge cursor: `counts[s]` is the number of slot-s entries at or before
    // `entryNumber`. Entry 0 alone gives a count of 1 for its slot.
    std::memset(cursors_, 0, sizeof(cursors_));
    std::memset(&merge_, 0, sizeof(merge_));
    if (EntryCount() != 0) {
        _PSFILE_ENTRY first;
        int32_t rc = LoadEntry(0, first);
        if (rc != PSFILE_OK) return Fail(rc);
        // The slot indexes `counts`, so an out-of-range slot would write outside it.
        if (Get(first.bytes, kEntSlot) >= PSFILE_SLOTS) return Fail(PSFILE_EINVAL);
        merge_.valid = true;
        merge_.entryNumber = 0;
        merge_.entry = first;
        merge_.counts[Get(first.bytes, kEntSlot)] = 1;
    }
    return PSFILE_OK;
}

int32_t CPSFile::FileInfo(_PSFILE_HEADER& out) {
    out = {};
    const uint8_t* m = streamMap_;
    // The file description: its length, then (from the packet attribute on) four bytes and
    // four little-endian words, all of which must be in the map.
    kiv::ByteReader map(m, streamMapLen_);
    uint16_t infoLength = 0;
    uint8_t bytes[4];
    uint32_t words[4];
    // Every field is read through the bounded reader, so a map shorter than the fixed description
    // fails with EINVAL instead of reading past `streamMapLen_`.
    if (!map.Skip(kMapInfoLength) || !map.ReadBe16(infoLength) || infoLength < 28 ||
        !map.Skip(kMapPacketAttr - map.Position()) || !map.ReadBytes(4, bytes) ||
        !map.ReadLe32(words[0]) || !map.ReadLe32(words[1]) || !map.ReadLe32(words[2]) ||
        !map.ReadLe32(words[3])) {
        return PSFILE_EINVAL;
    }
    out.packetAttr = bytes[0];
    out.infoByte1 = bytes[1];
    out.infoByte2 = bytes[2];
    out.infoByte3 = bytes[3];
    out.infoWord0 = words[0];
    out.infoWord1 = words[1];
    out.infoWord2 = words[2];
    out.infoWord3 = words[3];
    // The title needs a description of at least 70 bytes and a map that holds the whole text; it
    // points at the object's own terminated copy.
    out.title = infoLength >= 70 && streamMapLen_ >= kMapTitle + kMapTextSize ? title_ : nullptr;
    out.extFlag = infoLength >= 72 && streamMapLen_ >= 72 ? m[kMapExtFlag] : 0;
    return PSFILE_OK;
}

// Channel entries all have the size given by the first entry: 4 plus its length field. With a
// length of 20, slot 2 starts at kMapEntries + 48.
int32_t CPSFile::ChannelInfo(uint32_t slot, _PSFILE_CHANNEL& out) {
    out = {};
    const uint8_t* m = streamMap_;
    // Every channel entry is as long as the first one says; the slot's entry must hold at
    // least its type, id and the four bytes of its video or audio description.
    kiv::ByteReader first(m, streamMapLen_);
    uint16_t entryLength = 0;
    if (!first.Skip(kMapEntries + kMapEntLength) || !first.ReadBe16(entryLength) ||
        m[kMapStreamId] != 0xBC || slot >= PSFILE_SLOTS) {
        return PSFILE_EINVAL;
    }
    // 64 bits, so that `slot * entrySize` cannot wrap before the bounds check.
    const uint64_t entrySize = 4 + uint64_t{entryLength};
    kiv::ByteReader entries(m, streamMapLen_);
    if (!entries.Skip(kMapEntries + slot * entrySize) || !entries.Has(8)) return PSFILE_EINVAL;
    const uint64_t available = entries.Remaining();
    const uint8_t* e = m + entries.Position();
    out.streamType = e[kMapEntType];
    out.streamId = e[kMapEntId];
    if (slot >= kVideoSlots) {
        out.audioParam = Be16(e + kMapEntWidth);
        const uint16_t raw = Be16(e + kMapEntSampleRate);
        // 0 and 0xFFFF mean no rate given. Otherwise bit 3 of the low byte is the flag and is
        // masked out of the rate: bytes 1F 48 give 7936 + 64 = 8000 Hz with flag 1.
        if (raw == 0x0000 || raw == 0xFFFF) {
            out.sampleRate = 8000;
            out.audioFlag = 0;
        } else {
            const uint8_t* rate = e + kMapEntSampleRate;
            out.sampleRate = static_cast<uint16_t>(rate[0] * 256 + (rate[1] & 0xF7));
            out.audioFlag = (rate[1] >> 3) & 1;
        }
    } else {
        out.widthDiv16 = e[kMapEntWidth];
        out.heightDiv16 = e[kMapEntWidth + 1];
    }
    // The description fields need the entry to reach the name offset, and the name needs the full
    // entry; the map must also hold those bytes.
    if (entrySize > kMapEntName - 1 && available >= kMapEntName) {
        out.info6 = e[kMapEntInfo6];
        out.info7 = e[kMapEntInfo6 + 1];
        out.infoWord0 = Le32(e + kMapEntInfoWords);
        out.infoWord1 = Le32(e + kMapEntInfoWords + 4);
        out.infoWord2 = Le32(e + kMapEntInfoWords + 8);
        out.infoWord3 = Le32(e + kMapEntInfoWords + 12);
        if (entrySize > kMapEntrySize - 1 && available >= kMapEntrySize) {
            CopyText(names_[slot], e + kMapEntName);
            out.name = names_[slot];
        }
    }
    // Codec, flags and attribute come from the index channel record, not from the map.
    const auto& rec = w_.channelRecords[slot];
    out.codec = Get(rec, kRecCodec);
    out.flags = Get(rec, kRecFlags);
    out.attr = Get(rec, kRecAttr);
    return PSFILE_OK;
}

uint32_t CPSFile::Count(uint32_t slot) {
    if (slot == PSFILE_ALL_SLOTS) return EntryCount();
    if (slot >= PSFILE_SLOTS) return 0;
    return Get(w_.channelRecords[slot], kRecCount);
}

// Out-of-range slots are skipped and repeated slots are counted once; the sum is capped at kNone,
// so it always fits the return type.
uint32_t CPSFile::Count(uint32_t n, const uint16_t* slots) {
    if (n < 1 || n > 31 || slots == nullptr) return 0;
    bool selected[PSFILE_SLOTS] = {};
    uint64_t total = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (slots[i] < PSFILE_SLOTS && !selected[slots[i]]) {
            selected[slots[i]] = true;
            total += Count(slots[i]);
        }
    }
    return static_cast<uint32_t>(std::min<uint64_t>(total, kNone));
}

// The whole recording takes its first and last times from the index header, one slot from its
// channel record; FillTimes carries a time past midnight into the next day.
int32_t CPSFile::PacketTimes(uint32_t slot, _PSFILE_PACKET& first, _PSFILE_PACKET& last) {
    uint16_t firstDate, lastDate;
    uint32_t firstTime, lastTime;
    if (slot == PSFILE_ALL_SLOTS) {
        if (EntryCount() == 0) return PSFILE_EINVAL;
        const auto& h = w_.indexHeader;
        firstDate = Get(h, kHdrFirstDate);
        lastDate = Get(h, kHdrLastDate);
        firstTime = Get(h, kHdrFirstTime);
        lastTime = Get(h, kHdrLastTime);
    } else {
        if (slot >= PSFILE_SLOTS || Count(slot) == 0) return PSFILE_EINVAL;
        const auto& rec = w_.channelRecords[slot];
        firstDate = Get(rec, kRecFirstDate);
        lastDate = Get(rec, kRecLastDate);
        firstTime = Get(rec, kRecFirstTime);
        lastTime = Get(rec, kRecLastTime);
    }
    first.channel = static_cast<uint16_t>(slot);
    last.channel = static_cast<uint16_t>(slot);
    FillTimes(firstDate, firstTime, first);
    FillTimes(lastDate, lastTime, last);
    return PSFILE_OK;
}

int32_t CPSFile::Read(_PSFILE_PACKET& p) {
    if (mediaFd_ < 0) return PSFILE_EINVAL;
    _PSFILE_ENTRY e;
    // For all slots, `p.index` is the entry number in file order; otherwise it counts only that
    // slot's packets.
    if (p.channel == PSFILE_ALL_SLOTS) {
        if (p.index >= EntryCount()) return PSFILE_EINVAL;
        int32_t rc = LoadEntry(p.index, e);
        if (rc != PSFILE_OK) return rc;
    } else {
        if (p.channel >= PSFILE_SLOTS || p.index >= Count(p.channel)) return PSFILE_EINVAL;
        int32_t rc = ReadSlotEntry(p.channel, p.index, e);
        if (rc != PSFILE_OK) return rc;
    }
    return Read(p, e);
}

// Finds packet `index` of `slot`. With an index file the slot's cursor walks the chain from
// where it stands, one entry read per step; every step is checked so that a corrupted chain
// ends the walk instead of looping or leaving the slot.
int32_t CPSFile::ReadSlotEntry(uint32_t slot, uint32_t index, _PSFILE_ENTRY& entry) {
    // After a scan, the slot's list maps its packet number straight to the entry number.
    if (scanned_) {
        entry = entries_[slotEntries_[slot][index]];
        return PSFILE_OK;
    }
    const uint32_t total = EntryCount();
    SlotCursor& c = cursors_[slot];
    _PSFILE_ENTRY e;
    // The cursor starts on the slot's first entry the first time this slot is read.
    if (!c.loaded) {
        const uint32_t first = Get(w_.channelRecords[slot], kRecFirst);
        if (first >= total) return PSFILE_EINVAL;
        int32_t rc = LoadEntry(first, e);
        if (rc != PSFILE_OK) return rc;
        if (!EntryValid(e) || Get(e.bytes, kEntSlot) != slot) return PSFILE_EINVAL;
        c.loaded = true;
        c.entryNumber = first;
        c.numberInSlot = 0;
        c.entry = e;
    }
    // Each step moves one entry along the chain, so reading a slot in order costs one entry load
    // per packet. Example: from packet 5 to 3 takes two steps back.
    while (c.numberInSlot != index) {
        const bool forward = c.numberInSlot < index;
        const uint32_t next = Get(c.entry.bytes, forward ? kEntNext : kEntPrev);
        // Forward links must lead to a higher entry number and back links to a lower one;
        // otherwise a cycle in the chain could make this loop run forever.
        if (next >= total || (forward ? next <= c.entryNumber : next >= c.entryNumber)) {
            return PSFILE_EINVAL;
        }
        int32_t rc = LoadEntry(next, e);
        if (rc != PSFILE_OK) return rc;
        if (!EntryValid(e) || Get(e.bytes, kEntSlot) != slot) return PSFILE_EINVAL;
        c.entryNumber = next;
        if (forward) {
            ++c.numberInSlot;
        } else {
            --c.numberInSlot;
        }
        c.entry = e;
    }
    entry = c.entry;
    return PSFILE_OK;
}

// `p.index` counts only packets of the selected slots in file order. The merge cursor moves
// forward until index + 1 selected packets lie at or before it, then back onto a selected entry
// with exactly that many. Example: with slots A B A B and only A selected, index 1 stops on entry
// 2, and p.index becomes 1 within A.
int32_t CPSFile::Read(_PSFILE_PACKET& p, uint32_t n, const uint16_t* slots) {
    if (mediaFd_ < 0 || n < 1 || n > 31 || slots == nullptr) return PSFILE_EINVAL;
    bool selected[PSFILE_SLOTS] = {};
    for (uint32_t i = 0; i < n; ++i) {
        if (slots[i] < PSFILE_SLOTS) selected[slots[i]] = true;
    }
    // `merge_.valid` is false when the recording has no entries.
    if (p.index >= Count(n, slots) || !merge_.valid) return PSFILE_EINVAL;

    const uint64_t target = uint64_t{p.index} + 1;
    uint64_t here = 0;  // selected packets at or before the cursor
    for (uint32_t s = 0; s < PSFILE_SLOTS; ++s) {
        if (selected[s]) here += merge_.counts[s];
    }
    const uint32_t total = EntryCount();
    _PSFILE_ENTRY e;
    while (here < target) {
        if (merge_.entryNumber + 1 >= total) return PSFILE_EINVAL;  // fewer packets than counted
        int32_t rc = LoadEntry(merge_.entryNumber + 1, e);
        if (rc != PSFILE_OK) return rc;
        const uint32_t slot = Get(e.bytes, kEntSlot);
        if (slot >= PSFILE_SLOTS) return PSFILE_EINVAL;
        ++merge_.entryNumber;
        merge_.entry = e;
        ++merge_.counts[slot];
        if (selected[slot]) ++here;
    }
    // Stepping back also leaves unselected entries, so the cursor ends on a selected packet.
    while (here > target || !selected[Get(merge_.entry.bytes, kEntSlot)]) {
        if (merge_.entryNumber == 0) return PSFILE_EINVAL;
        int32_t rc = LoadEntry(merge_.entryNumber - 1, e);
        if (rc != PSFILE_OK) return rc;
        if (Get(e.bytes, kEntSlot) >= PSFILE_SLOTS) return PSFILE_EINVAL;
        const uint32_t leaving = Get(merge_.entry.bytes, kEntSlot);
        if (selected[leaving]) --here;
        --merge_.counts[leaving];
        --merge_.entryNumber;
        merge_.entry = e;
    }
    const uint32_t slot = Get(merge_.entry.bytes, kEntSlot);
    p.channel = static_cast<uint16_t>(slot);
    // On return, `p.index` is the packet's number within its own slot, not within the selection.
    p.index = merge_.counts[slot] - 1;
    return Read(p, merge_.entry);
}

// Flushes held packets first, so the media read below can see them. With no data buffer, only the
// entry's fields are filled in, and `size` is the full stored length.
int32_t CPSFile::Read(_PSFILE_PACKET& p, const _PSFILE_ENTRY& e) {
    const int32_t rc = Flush();
    if (rc != PSFILE_OK) return rc;
    const uint32_t slot = Get(e.bytes, kEntSlot);
    if (slot >= PSFILE_SLOTS) return PSFILE_EINVAL;
    const uint32_t length = EntryLength(e);
    // On entry, `p.size` is the capacity of `p.data`; on return, it is the packet length without
    // padding.
    const uint32_t bufferSize = p.size;
    p.channel = static_cast<uint16_t>(slot);
    p.frameType = Get(e.bytes, kEntType) & 3;
    p.flags = Get(e.bytes, kEntType) & 0xE0;
    p.codec = Get(e.bytes, kEntCodec) & 0x0F;
    p.packetAttr = (Get(e.bytes, kEntCodec) >> 4) & 3;
    p.gopIndex = Get(e.bytes, kEntGop);
    p.size = length;
    FillTimes(Get(e.bytes, kEntDate), Get(e.bytes, kEntTime), p);
    p.payload = nullptr;
    p.payloadSize = 0;
    if (p.data == nullptr) return PSFILE_OK;

    if (length < kPacketHeaderSize || length >= PSFILE_MAX_PACKET) return PSFILE_EINVAL;
    if (bufferSize < length) return PSFILE_EINVAL;
    // Positions count 32-byte grid steps: position 10 lies 320 bytes past the data start.
    const int64_t offset = dataStart_ + int64_t{Get(e.bytes, kEntPosition)} * kPacketAlign;
    if (!ReadAt(mediaFd_, p.data, length, offset)) return PSFILE_EREAD;
    const uint8_t* d = p.data;
    // A padding byte of the form 110xxxxx gives the pad count in its low five bits: 0xCC on a
    // 96-byte packet leaves a size of 84.
    if ((d[kPktPadding] & 0xE0) == 0xC0) p.size = length - (d[kPktPadding] & 0x1F);

    // Tag area and payload: the payload follows the tag area inside the packet less its
    // padding; the tag items are read as far as the tag area and the whole packet both go.
    const uint32_t ext = d[kPktExtLength] & 0x7F;
    // The extension length counts 11 fixed bytes plus the tag area, as the writer sets it: 0x80 |
    // (11 + 8) gives 8 bytes, that is two 4-byte items.
    const uint32_t tagArea = ext > 11 ? ext - 11 : 0;
    kiv::ByteReader packet(d, p.size);
    // When the tag area runs past the unpadded packet, the payload stays null with size 0.
    if (packet.Skip(kPktTags) && packet.Skip(tagArea)) {
        p.payload = d + packet.Position();
        p.payloadSize = static_cast<uint32_t>(packet.Remaining());
    }
    if (p.tags != nullptr) {
        kiv::ByteReader tags(d + kPktTags, std::min(tagArea, length - kPacketHeaderSize));
        // Items take 4 bytes in the packet and 3 in the caller's buffer. A `tagBytes` of 7 has
        // room for 2 items; on return, it holds the bytes filled.
        const uint32_t room = p.tagBytes / 3;
        uint32_t items = 0;
        const uint8_t* item = nullptr;
        while (items < room && tags.View(4, item)) {
            GetTagItem(item, p.tags + 3 * items);
            ++items;
        }
        p.tagBytes = 3 * items;
    }
    return PSFILE_OK;
}
