// Byte layout of PS recordings as written by CPSFile.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "rimvaultpi/psfile/PSBytes.h"
#include "rimvaultpi/psfile/PSFile.h"
#include "rimvaultpi/psfile/PSLayout.h"
#include "rimvaultpi/psfile/tests/PSTestUtil.h"
#include "rimvaultpi/psfile/tests/PSWriterTestUtil.h"

using namespace pslayout;
using namespace pstest;

// Each case pairs a length with its three-byte code and is checked in both directions:
// PutLengthCode must produce exactly the bytes, and GetLengthCode must turn the bytes back into
// the value. 4194272 is 4 MiB minus 32, the largest packet length the refusal test accepts.
TEST(PSFileBytes, LengthCodes) {
    struct Case {
        uint32_t value;
        uint8_t code[3];
    } cases[] = {
        {160, {0x80, 0x08, 0xA0}},      {32, {0x80, 0x08, 0x20}},
        {65632, {0x82, 0x08, 0x60}},    {4194272, {0xFF, 0xFF, 0xE0}},  // the largest packet length
        {0x3FFFFF, {0xFF, 0xFF, 0xFF}},                                 // "no previous packet"
    };
    for (const Case& c : cases) {
        uint8_t code[3];
        psbytes::PutLengthCode(code, c.value);
        EXPECT_EQ(0, std::memcmp(code, c.code, 3)) << c.value;
        EXPECT_EQ(c.value, psbytes::GetLengthCode(c.code)) << c.value;
    }
}

// Timestamps are 90 kHz ticks packed into five bytes with marker bits, as in MPEG PES PTS/DTS
// fields, so 90000 is one second. The second case has bit 32 set (0x123456789 is above
// 0xFFFFFFFF), so any round trip through a 32-bit value would fail it.
TEST(PSFileBytes, TimestampsUseAll33Bits) {
    struct Case {
        uint64_t value;
        uint8_t bytes[5];
    } cases[] = {
        {90000, {0x31, 0x00, 0x05, 0xBF, 0x21}},
        {0x123456789, {0x39, 0x8D, 0x15, 0xCF, 0x13}},
    };
    for (const Case& c : cases) {
        uint8_t b[5];
        psbytes::PutTimestamp(b, c.value);
        EXPECT_EQ(0, std::memcmp(b, c.bytes, 5)) << c.value;
        EXPECT_EQ(c.value, psbytes::GetTimestamp(c.bytes)) << c.value;
    }
}

// A three-byte item takes four bytes on disk. Reading it back masks its last byte with 0xFC, so
// 0xFF returns as 0xFC while the first two bytes survive whole.
TEST(PSFileBytes, TagItemsLoseTheTwoLowBitsOfTheLastByte) {
    const uint8_t item[3] = {0xAB, 0x01, 0xFF};
    uint8_t stored[4];
    psbytes::PutTagItem(stored, item);
    EXPECT_EQ(Bytes({0xAB, 0x01, 0xFF, 0x01}), std::vector<uint8_t>(stored, stored + 4));
    uint8_t back[3];
    psbytes::GetTagItem(stored, back);
    EXPECT_EQ(Bytes({0xAB, 0x01, 0xFC}), std::vector<uint8_t>(back, back + 3));
}

// Opening for writing alone must lay down the pack header, the stream map and the index header
// with its channel records, and nothing more.
TEST(PSFileWriter, EmptyRecordingHasOnlyHeaders) {
    TempDir dir;
    const std::string media = dir / "empty.ps";
    auto channels = Channels();
    {
        CPSFile f;
        // The argument 2 becomes the packetAttr byte of the stream map checked below.
        _PSFILE_HEADER h = FileHeader(2);
        h.infoByte1 = 0x11;
        h.infoByte2 = 0x22;
        h.infoByte3 = 0x33;
        h.infoWord0 = 0x44332211;
        h.infoWord3 = 0xDDCCBBAA;
        h.title = "front door";
        // These three audio fields feed bytes 4 to 7 of slot 16's map entry, checked as audio16
        // below.
        channels[16].audioFlag = 1;
        channels[16].audioParam = 0x1234;
        channels[16].sampleRate = 0x3E80;  // 16000
        // The name is longer than its 32-byte field; the check on video3 below expects only its
        // first 32 characters, with no terminator.
        channels[3].name = "a name that is longer than thirty-two characters";
        ASSERT_EQ(0, f.Open(media.c_str(), h, PSFILE_SLOTS, channels.data()));
        // Before any packet is written, DataStart is where the first packet will go: the end of
        // the headers.
        EXPECT_EQ(kDataStart, f.DataStart());
    }
    const auto m = ReadAll(media);
    const auto idx = ReadAll(media + "i");
    // The sizes must be exact. No entries and no clip records exist yet, so the index ends at
    // PSFILE_ENTRIES_START.
    ASSERT_EQ(kDataStart, m.size());
    ASSERT_EQ(PSFILE_ENTRIES_START, idx.size());

    // The 16-byte pack header begins with the MPEG pack start code 00 00 01 BA.
    EXPECT_EQ(Bytes({0x00, 0x00, 0x01, 0xBA, 0x44, 0x00, 0x04, 0x00, 0x04, 0x01, 0x00, 0x00, 0x03,
                     0xFA, 0xFF, 0xFF}),
              Slice(m, 0, PSFILE_PACK_HEADER_SIZE));
    // Stream map.
    EXPECT_EQ(Bytes({0x00, 0x00, 0x01, 0xBC,  // start code
                     0x07, 0xA4,              // map length 1956
                     0xE2, 0xFF,              // current/next, version 2; marker
                     0x00, 0x5E,              // info length 94
                     0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                     0x02,                    // packetAttr
                     0x11, 0x22, 0x33,        // infoByte1-3
                     0x11, 0x22, 0x33, 0x44,  // infoWord0
                     0,    0,    0,    0,    0,    0,    0,    0,    0xAA, 0xBB, 0xCC, 0xDD}),
              Slice(m, kStreamMapStart, kMapTitle));
    // The title is zero-padded. Twelve bytes cover its ten characters and two pad bytes.
    EXPECT_EQ(0, std::memcmp(&m[kStreamMapStart + kMapTitle], "front door\0\0", 12));
    EXPECT_EQ(Bytes({0x02, 0x00}), Slice(m, kStreamMapStart + kMapMarker, 2));  // constant, extFlag
    // The 32 bytes after extFlag stay zero because extFlag is 0 here; a set extFlag is refused in
    // the refusal test.
    EXPECT_EQ(std::vector<uint8_t>(32, 0), Slice(m, kStreamMapStart + kMapExtFlag + 1, 32));
    EXPECT_EQ(Bytes({0x07, 0x40}),
              Slice(m, kStreamMapStart + kMapEntriesLength, 2));  // elementary stream map 1856
    // Slot 3's map entry lies three entries of kMapEntrySize bytes into the entry table.
    const size_t video3 = kStreamMapStart + kMapEntries + 3 * kMapEntrySize;
    EXPECT_EQ(Bytes({0x1B, 0xE3, 0x00, 0x36, 20, 15, 0xFF, 0xFF}), Slice(m, video3, 8));
    EXPECT_EQ(0, std::memcmp(&m[video3 + kMapEntName], "a name that is longer than thirt", 32));
    const size_t audio16 = kStreamMapStart + kMapEntries + 16 * kMapEntrySize;
    EXPECT_EQ(Bytes({0x90, 0xC0, 0x00, 0x36, 0x12, 0x34, 0x3E, 0x88}), Slice(m, audio16, 8));

    // Index header: sizes, no entries, no clips; then 32 channel records with codec and attr.
    EXPECT_EQ(Bytes({1, 0, 0, 0, 64, 0, 0, 0, 32, 0, 0, 0, 32, 0, 0, 0, 32, 0, 0, 0, 0, 0, 0, 0}),
              Slice(idx, 0, 24));
    // Clip records are 16 bytes each, and the count is zero until packets arrive.
    EXPECT_EQ(16u, Le32At(idx, kHdrClipSize.offset));
    EXPECT_EQ(0u, Le32At(idx, kHdrClipCount.offset));
    // All 32 channel records start with a count of zero. The codec s % 16 and attr s % 4 are what
    // these expectations take Channels() to give each slot.
    for (uint32_t s = 0; s < PSFILE_SLOTS; ++s) {
        const size_t rec = ChannelRecordOffset(s);
        EXPECT_EQ(0u, Le32At(idx, rec + kRecCount.offset));
        EXPECT_EQ(s % 16, idx[rec + kRecCodec.offset]);
        EXPECT_EQ(s % 4, idx[rec + kRecAttr.offset]);
    }
}

// 32 header bytes plus 100 payload bytes make 132. That is rounded up to the next multiple of 32,
// which is 160, leaving 28 bytes of padding.
TEST(PSFileWriter, PacketOfHundredBytesIsPaddedTo160) {
    TempDir dir;
    const std::string media = dir / "one.ps";
    const auto payload = Payload(100, 7);
    {
        CPSFile f;
        ASSERT_EQ(0, OpenForWriting(f, media, 2));
        _PSFILE_PACKET p = Frame(0, 1000, payload);  // 00:00:01.000, key frame
        // Codec 3 and flags 0x80 both land in the packet. The codec byte 0xE3 is 3 | 0xC0 | (2 <<
        // 4), using the file's attribute 2, and 0x80 is ORed into the type byte 0x1D to give 0x9D.
        p.codec = 3;
        p.flags = 0x80;
        ASSERT_EQ(0, f.Write(p));
    }
    const auto m = ReadAll(media);
    ASSERT_EQ(kDataStart + 160u, m.size());
    EXPECT_EQ(Bytes({0x00, 0x00, 0x01, 0xE0,        // start code, stream id of slot 0
                     0x00, 0x9A,                    // 160 - 6
                     0x80, 0xC1, 23,                // flags; PTS+DTS+extension; header data length
                     0x31, 0x00, 0x05, 0xBF, 0x21,  // PTS 90000
                     0x31, 0x00, 0x05, 0xBF, 0x21,  // DTS 90000
                     0x0F, 0x8B,                    // extension flags; 0x80 | 11
                     0xFF, 0xFF, 0xFF,              // no previous packet
                     0x80, 0x08, 0xA0,              // length 160
                     0x9D,                          // frame type 1, 0x1C, flags 0x80
                     0xE3,                          // codec 3, 0xC0, packet attribute 2
                     0xDC,                          // 28 bytes of padding
                     0x22, 0x28}),                  // 2020-01-02
              Slice(m, kDataStart, kPacketHeaderSize));
    EXPECT_EQ(payload, Slice(m, kDataStart + kPacketHeaderSize, 100));
    // The padding bytes run from 132 to 160 and are all zero, matching the count in the padding
    // byte 0xDC = 0xC0 | 28.
    EXPECT_EQ(std::vector<uint8_t>(28, 0), Slice(m, kDataStart + 132, 28));

    const auto idx = ReadAll(media + "i");
    // The index holds one entry and, right after it, the single clip record written when the file
    // closed.
    ASSERT_EQ(PSFILE_ENTRIES_START + PSFILE_ENTRY_SIZE + PSFILE_CLIP_RECORD_SIZE, idx.size());
    // The entry's size field is the packet length in 32-byte units (160 >> 5 = 5). The date 0x2822
    // is year 20 << 9 | month 1 << 5 | day 2, the same packing the pre-2000 test checks.
    EXPECT_EQ(Bytes({0,    0,    0x9D, 0xE3,                // slot, zero, packet bytes 27 and 28
                     0x05, 0x00,                            // 160 >> 5
                     0x22, 0x28,                            // date
                     0xE8, 0x03, 0x00, 0x00,                // 1000 ms
                     0,    0,    0,    0,                   // packet position
                     0xFF, 0xFF, 0xFF, 0xFF,                // no previous entry
                     0xFF, 0xFF, 0xFF, 0xFF,                // no next entry
                     0,    0,    0,    0,    0, 0, 0, 0}),  // frames since key, length bit 21, zero
              Slice(idx, PSFILE_ENTRIES_START, PSFILE_ENTRY_SIZE));
    // With one packet, the clip's first and last dates are both 2020-01-02 and its first and last
    // times are both 1000 ms.
    EXPECT_EQ(Bytes({0, 0x80, 0, 0, 0x22, 0x28, 0x22, 0x28, 0xE8, 0x03, 0, 0, 0xE8, 0x03, 0, 0}),
              Slice(idx, EntryOffset(1),
                    PSFILE_CLIP_RECORD_SIZE));  // the clip record follows the last entry
    EXPECT_EQ(1u, Le32At(idx, kHdrEntryCount.offset));
    EXPECT_EQ(1u, Le32At(idx, kHdrClipCount.offset));
    EXPECT_EQ(kDate20200102, Le16At(idx, kHdrFirstDate.offset));
    EXPECT_EQ(1000u, Le32At(idx, kHdrLastTime.offset));
    // Channel record of slot 0: one entry, entry 0 first and last, flags ORed in.
    EXPECT_EQ(Bytes({1,    0,    0,    0,    0, 0, 0,    0,    0, 0, 0, 0,    0x22, 0x28,
                     0x22, 0x28, 0xE8, 0x03, 0, 0, 0xE8, 0x03, 0, 0, 0, 0x80, 0}),
              Slice(idx, ChannelRecordOffset(0), 27));
}

// Three packets show the padding byte 0xC0 | n for n bytes of padding, and each packet's
// previous-length field repeating the length of the packet before it.
TEST(PSFileWriter, PaddingAndPreviousLengthFields) {
    TempDir dir;
    const std::string media = dir / "pad.ps";
    {
        CPSFile f;
        ASSERT_EQ(0, OpenForWriting(f, media));
        const auto exact = Payload(96, 1);  // 32 + 96 = 128: no padding
        ASSERT_EQ(0, f.Write(Frame(0, 0, exact)));
        const auto odd = Payload(1, 2);  // 32 + 1 + 31 padding = 64
        ASSERT_EQ(0, f.Write(Frame(0, 40, odd)));
        const auto empty = std::vector<uint8_t>();  // header only
        ASSERT_EQ(0, f.Write(Frame(0, 80, empty)));
    }
    const auto m = ReadAll(media);
    ASSERT_EQ(kDataStart + 128 + 64 + 32, m.size());
    // The first packet needs no padding, so its padding byte is 0xC0 with a count of 0 and its own
    // length code reads 128.
    EXPECT_EQ(0xC0, m[kDataStart + kPktPadding]);
    EXPECT_EQ(Bytes({0x80, 0x08, 0x80}), Slice(m, kDataStart + kPktLength, 3));
    // Second packet: previous length 128, own length 64, 31 bytes of padding.
    EXPECT_EQ(Bytes({0x80, 0x08, 0x80, 0x80, 0x08, 0x40}),
              Slice(m, kDataStart + 128 + kPktPrevLength, 6));
    // 0xDF is 0xC0 | 31, the padding of the one-byte payload.
    EXPECT_EQ(0xDF, m[kDataStart + 128 + kPktPadding]);
    // Third: previous 64, own 32; codec 0 with the file's packet attribute 1.
    EXPECT_EQ(Bytes({0x80, 0x08, 0x40, 0x80, 0x08, 0x20, 0x1D, 0xD0, 0xC0}),
              Slice(m, kDataStart + 192 + kPktPrevLength, 9));
    const auto idx = ReadAll(media + "i");
    // Entry positions count 32-byte units from the first packet, not from the start of the file.
    // Entry 1 starts 128 bytes in, so its position is 4.
    EXPECT_EQ(4u, Le32At(idx, EntryOffset(1) + kEntPosition.offset));  // packet position 128 / 32
    EXPECT_EQ(6u, Le32At(idx, EntryOffset(2) + kEntPosition.offset));  // (128 + 64) / 32
}

// Seven packets in three slots exercise the per-slot doubly linked chains in the index, the count
// of frames since the last key frame, and the channel records.
TEST(PSFileWriter, ChainsAndChannelRecordsAcrossInterleavedSlots) {
    TempDir dir;
    const std::string media = dir / "chain.ps";
    const auto channels = Channels();
    // Entry number -> slot; slot 0 is a GOP of key, delta, delta, key.
    const uint16_t slots[] = {0, 16, 0, 5, 16, 0, 0};
    const bool keys[] = {true, true, false, true, true, false, true};
    {
        CPSFile f;
        ASSERT_EQ(0, OpenForWriting(f, media));
        for (uint32_t i = 0; i < 7; ++i) {
            const auto payload = Payload(10 + i, i);
            _PSFILE_PACKET p = Frame(slots[i], 1000 + 40 * i, payload, keys[i]);
            // Only entry 3, in slot 5, carries flags 0x20, so only slot 5's record has flags set.
            // This shows record flags are kept per slot.
            p.flags = i == 3 ? 0x20 : 0;
            ASSERT_EQ(0, f.Write(p)) << i;
        }
    }
    const auto idx = ReadAll(media + "i");
    ASSERT_GE(idx.size(), PSFILE_ENTRIES_START + 7 * PSFILE_ENTRY_SIZE);
    auto entry = [&](uint32_t n) { return PSFILE_ENTRIES_START + PSFILE_ENTRY_SIZE * n; };
    // prev and next are entry numbers within the same slot, with 0xFFFFFFFF at either end of a
    // chain. gop counts non-key packets since the slot's last key frame: entry 5 is the second
    // delta after key entry 0 in slot 0, so its gop is 2.
    struct Link {
        uint32_t prev, next;
        uint16_t gop;
    } links[] = {
        {0xFFFFFFFF, 2, 0}, {0xFFFFFFFF, 4, 0}, {0, 5, 1},          {0xFFFFFFFF, 0xFFFFFFFF, 0},
        {1, 0xFFFFFFFF, 0}, {2, 6, 2},          {5, 0xFFFFFFFF, 0},
    };
    for (uint32_t n = 0; n < 7; ++n) {
        // The slot byte is derived from the channel's stream id through PSSlotFromStreamId.
        EXPECT_EQ(PSSlotFromStreamId(channels[slots[n]].streamId), idx[entry(n) + kEntSlot.offset])
            << n;
        EXPECT_EQ(links[n].prev, Le32At(idx, entry(n) + kEntPrev.offset)) << n;
        EXPECT_EQ(links[n].next, Le32At(idx, entry(n) + kEntNext.offset)) << n;
        EXPECT_EQ(links[n].gop, Le16At(idx, entry(n) + kEntGop.offset)) << n;
    }
    // Slot 1 never gets a packet, so its record stays all zero. first and last are entry numbers,
    // and the times are milliseconds of the day.
    struct Record {
        uint32_t slot, count, first, last, firstTime, lastTime;
        uint8_t flags;
    } records[] = {
        {0, 4, 0, 6, 1000, 1240, 0},
        {16, 2, 1, 4, 1040, 1160, 0},
        {5, 1, 3, 3, 1120, 1120, 0x20},
        {1, 0, 0, 0, 0, 0, 0},
    };
    for (const Record& r : records) {
        const size_t rec = ChannelRecordOffset(r.slot);
        EXPECT_EQ(r.count, Le32At(idx, rec + kRecCount.offset)) << r.slot;
        EXPECT_EQ(r.first, Le32At(idx, rec + kRecFirst.offset)) << r.slot;
        EXPECT_EQ(r.last, Le32At(idx, rec + kRecLast.offset)) << r.slot;
        EXPECT_EQ(r.firstTime, Le32At(idx, rec + kRecFirstTime.offset)) << r.slot;
        EXPECT_EQ(r.lastTime, Le32At(idx, rec + kRecLastTime.offset)) << r.slot;
        EXPECT_EQ(r.flags, idx[rec + kRecFlags.offset]) << r.slot;
    }
    // The header's times span all slots: 1000 from entry 0 and 1240 from entry 6.
    EXPECT_EQ(7u, Le32At(idx, kHdrEntryCount.offset));
    EXPECT_EQ(1000u, Le32At(idx, kHdrFirstTime.offset));
    EXPECT_EQ(1240u, Le32At(idx, kHdrLastTime.offset));
    // One clip per slot, in slot order, right after entry 6.
    EXPECT_EQ(3u, Le32At(idx, kHdrClipCount.offset));
    // Within each slot the packets lie less than 1000 ms apart, so each slot forms one clip, and
    // three clip records follow the seven entries.
    ASSERT_EQ(PSFILE_ENTRIES_START + 7 * PSFILE_ENTRY_SIZE + 3 * PSFILE_CLIP_RECORD_SIZE,
              idx.size());
    // Clip records come in slot order 0, 5, 16, not in the order the slots first appeared (0, 16,
    // 5).
    EXPECT_EQ(0, idx[entry(7) + kClipSlot.offset]);
    EXPECT_EQ(5, idx[entry(7) + PSFILE_CLIP_RECORD_SIZE + kClipSlot.offset]);
    EXPECT_EQ(16, idx[entry(7) + 2 * PSFILE_CLIP_RECORD_SIZE + kClipSlot.offset]);
}

// Every case writes to slot 2 and counts clips. A gap of up to 1000 ms keeps the clip going; a
// longer gap, a new day, a change of flags, or time running backwards starts a new clip.
TEST(PSFileWriter, ClipRule) {
    struct Step {
        uint32_t ms;
        uint16_t day;
        uint8_t flags;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        uint32_t clips;
    } cases[] = {
        {"1000 ms apart stay together", {{0, 2, 0}, {1000, 2, 0}, {2000, 2, 0}}, 1},
        {"1001 ms apart split", {{0, 2, 0}, {1001, 2, 0}}, 2},
        {"date change splits", {{86399000, 2, 0}, {0, 3, 0}}, 2},
        {"same time, next date splits", {{5000, 2, 0}, {5000, 3, 0}}, 2},
        {"flag change splits", {{0, 2, 0x40}, {40, 2, 0x40}, {80, 2, 0x80}}, 2},
        {"time going back splits", {{5000, 2, 0}, {4000, 2, 0}}, 2},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string media = dir / "clip.ps";
        {
            CPSFile f;
            ASSERT_EQ(0, OpenForWriting(f, media));
            const auto payload = Payload(20, 1);
            for (const Step& s : c.steps) {
                _PSFILE_PACKET p = Frame(2, s.ms, payload);
                // The day is set per step, so the date-change case sees 23:59:59 (86399000 ms) on
                // day 2 followed by midnight on day 3.
                p.day = s.day;
                p.flags = s.flags;
                ASSERT_EQ(0, f.Write(p)) << c.what;
            }
        }
        const auto idx = ReadAll(media + "i");
        const uint32_t entries = static_cast<uint32_t>(c.steps.size());
        EXPECT_EQ(c.clips, Le32At(idx, kHdrClipCount.offset)) << c.what;
        // The index size must be exact: the entries, then one 16-byte record per clip.
        ASSERT_EQ(
            PSFILE_ENTRIES_START + PSFILE_ENTRY_SIZE * entries + PSFILE_CLIP_RECORD_SIZE * c.clips,
            idx.size())
            << c.what;
        // The first clip starts with the first packet; the last ends with the last packet.
        const size_t first = PSFILE_ENTRIES_START + PSFILE_ENTRY_SIZE * entries;
        // Every case has at least one clip, so c.clips - 1 never wraps.
        const size_t last = first + PSFILE_CLIP_RECORD_SIZE * (c.clips - 1);
        EXPECT_EQ(c.steps.front().ms, Le32At(idx, first + kClipFirstTime.offset)) << c.what;
        EXPECT_EQ(c.steps.back().ms, Le32At(idx, last + kClipLastTime.offset)) << c.what;
        // The last clip's flags are those of its packets, for example 0x80 in the flag-change
        // case.
        EXPECT_EQ(c.steps.back().flags, idx[last + kClipFlags.offset]) << c.what;
    }
}

// Tags are taken three input bytes per item, and each item is stored in four bytes. The stored tag
// area holds at most 116 bytes, which is 29 items.
TEST(PSFileWriter, TagAreaHoldsAtMost29Items) {
    TempDir dir;
    const std::string media = dir / "tags.ps";
    CPSFile f;
    ASSERT_EQ(0, OpenForWriting(f, media));
    std::vector<uint8_t> tags(90);
    for (size_t i = 0; i < tags.size(); ++i) tags[i] = static_cast<uint8_t>(i * 5 + 3);
    const auto payload = Payload(50, 3);
    _PSFILE_PACKET p = Frame(1, 0, payload);
    p.tags = tags.data();
    p.tagBytes = 90;  // 30 items
    EXPECT_EQ(PSFILE_EINVAL, f.Write(p));
    p.tagBytes = 88;  // 29 items and one stray byte: 117 tag bytes, too many
    EXPECT_EQ(PSFILE_EINVAL, f.Write(p));
    p.tagBytes = 87;  // 29 items
    // 87 bytes are exactly 29 items, stored as 116 bytes.
    ASSERT_EQ(0, f.Write(p));
    p.tagBytes = 4;  // one item and a zero byte
    ASSERT_EQ(0, f.Write(p));
    // Only the two accepted writes reached slot 1; the refused writes left no entry behind.
    EXPECT_EQ(2u, f.Count(1));
    // Close ends the recording so the same object can reopen the file for reading below.
    f.Close();

    const auto m = ReadAll(media);
    const size_t first = kDataStart;
    // The header data length grows by the stored tag bytes: 23 without tags, 23 + 116 here. The
    // extension length 0x80 | 127 is 11 + 116, against 0x80 | 11 in a packet without tags.
    EXPECT_EQ(23 + 116, m[first + kPktHeaderLength]);
    EXPECT_EQ(0x80 | 127, m[first + kPktExtLength]);
    EXPECT_EQ(Bytes({0x03, 0x09, 0x06, 0x01}), Slice(m, first + kPktTags, 4));  // item (3, 8, 13)
    EXPECT_EQ(payload, Slice(m, first + kPktTags + 116, 50));
    // 32 + 116 + 50 = 198 bytes, rounded up to 224. That gives 26 bytes of padding and the length
    // code 0x80 0x08 0xE0.
    const size_t second = first + kPktTags + 116 + 50 + 26;  // 224 bytes, 26 of them padding
    EXPECT_EQ(Bytes({0x80, 0x08, 0xE0}), Slice(m, first + kPktLength, 3));
    // The leftover fourth input byte takes one stored byte, written as zero, after the item. That
    // makes 4 + 1 = 5 stored bytes, hence 23 + 5 and 11 + 5.
    EXPECT_EQ(23 + 5, m[second + kPktHeaderLength]);
    EXPECT_EQ(0x80 | 16, m[second + kPktExtLength]);
    EXPECT_EQ(Bytes({0x03, 0x09, 0x06, 0x01, 0x00}), Slice(m, second + kPktTags, 5));
    EXPECT_EQ(payload, Slice(m, second + kPktTags + 5, 50));

    // Read back: the items come back with the two low bits of their last byte cleared.
    ASSERT_EQ(0, f.Open(media.c_str()));
    std::vector<uint8_t> buffer;
    std::vector<uint8_t> back(100, 0xEE);
    _PSFILE_PACKET r;
    // Going in, size gives the buffer room and tagBytes gives the tag room. Read replaces both
    // with what the packet held, so they are reset before each read.
    buffer.resize(PSFILE_MAX_PACKET);
    r = {};
    r.channel = 1;
    r.data = buffer.data();
    r.size = PSFILE_MAX_PACKET;
    r.tags = back.data();
    r.tagBytes = 100;
    ASSERT_EQ(0, f.Read(r));
    ASSERT_EQ(87u, r.tagBytes);
    for (size_t i = 0; i < 87; ++i) {
        // Only every third byte, the last byte of each item, loses its two low bits.
        EXPECT_EQ(i % 3 == 2 ? (tags[i] & 0xFC) : tags[i], back[i]) << i;
    }
    ASSERT_EQ(50u, r.payloadSize);
    EXPECT_EQ(payload, std::vector<uint8_t>(r.payload, r.payload + r.payloadSize));
    r.index = 0;
    r.size = PSFILE_MAX_PACKET;
    r.tagBytes = 5;  // room for one item only
    ASSERT_EQ(0, f.Read(r));
    // Tag room is filled with whole items only. Five bytes hold one three-byte item, two bytes
    // hold none, and no partial item is copied.
    EXPECT_EQ(3u, r.tagBytes);
    r.size = PSFILE_MAX_PACKET;
    r.tagBytes = 2;
    ASSERT_EQ(0, f.Read(r));
    EXPECT_EQ(0u, r.tagBytes);
}

// A packet read from one recording is written whole into another. The writer rewrites the stream
// id, previous length, type flags and codec byte from the destination, and leaves every other byte
// as read.
TEST(PSFileWriter, StoredPacketCopyTakesTheDestinationsStreamIdCodecAndAttribute) {
    TempDir dir;
    const std::string source = dir / "source.ps";
    const std::string dest = dir / "dest.ps";
    std::vector<uint8_t> tags = {1, 2, 4, 5, 6, 8};
    const auto payload = Payload(333, 9);
    {
        CPSFile f;
        ASSERT_EQ(0, OpenForWriting(f, source, 1));
        _PSFILE_PACKET p = Frame(2, 45000123, payload, false);
        p.codec = 2;
        p.flags = 0x20;
        p.ptsOffsetMs = 80;
        p.tags = tags.data();
        p.tagBytes = 6;
        ASSERT_EQ(0, f.Write(p));
    }
    CPSFile in;
    ASSERT_EQ(0, in.Open(source.c_str()));
    std::vector<uint8_t> buffer;
    _PSFILE_PACKET stored;
    ASSERT_EQ(0, ReadWithData(in, 2, 0, buffer, stored));
    // 32 header bytes, 8 stored bytes for the two tag items, 333 payload bytes and 11 bytes of
    // padding make 384, a multiple of 32.
    const uint32_t length = 32 + 8 + 333 + 11;
    ASSERT_EQ(length - 11, stored.size);  // padding is not part of the stored size

    auto destChannels = Channels();
    destChannels[7].streamId = 0xE7;
    destChannels[7].codec = 9;
    destChannels[7].attr = 3;
    {
        CPSFile out;
        // FileHeader(0) gives the file attribute 0, yet the copy's codec byte carries attribute 3
        // from channel 7.
        ASSERT_EQ(0, out.Open(dest.c_str(), FileHeader(0), PSFILE_SLOTS, destChannels.data()));
        const auto first = Payload(10, 1);
        ASSERT_EQ(0, out.Write(Frame(7, 1000, first)));  // 64 bytes before the copy
        stored.channel = 7;
        // Flags 0x80 are ORed into the stored type byte, so together with the stored 0x20 they
        // read back as 0xA0.
        stored.flags = 0x80;
        ASSERT_EQ(0, out.Write(stored));
    }
    const auto src = ReadAll(source);
    const auto dst = ReadAll(dest);
    ASSERT_EQ(kDataStart + 64 + length, dst.size());
    std::vector<uint8_t> expected(src.begin() + kDataStart, src.end());
    expected[kPktStreamId] = 0xE7;
    expected[kPktPrevLength] = 0x80;  // previous packet: 64 bytes
    expected[kPktPrevLength + 1] = 0x08;
    expected[kPktPrevLength + 2] = 0x40;
    expected[kPktType] |= 0x80;
    // The codec byte is codec | 0xC0 | attr << 4, here 9 | 0xC0 | 0x30 = 0xF9.
    expected[kPktCodec] = 0x09 | 0xC0 | (3 << 4);
    EXPECT_EQ(expected, std::vector<uint8_t>(dst.begin() + kDataStart + 64, dst.end()));

    CPSFile back;
    ASSERT_EQ(0, back.Open(dest.c_str()));
    _PSFILE_PACKET r;
    ASSERT_EQ(0, ReadWithData(back, 7, 1, buffer, r));
    EXPECT_EQ(9, r.codec);
    EXPECT_EQ(3, r.packetAttr);
    EXPECT_EQ(0xA0, r.flags);
    // Frame type 2 marks the non-key packet, where key packets read 1. The time of day passes
    // through the copy unchanged.
    EXPECT_EQ(2, r.frameType);
    EXPECT_EQ(45000123u, r.msOfDay);
    EXPECT_EQ(payload, std::vector<uint8_t>(r.payload, r.payload + r.payloadSize));
}

// Some refusals still create files and leave the object open, so each case checks IsOpen and what
// reached the disk.
TEST(PSFileWriter, RefusedArgumentsAndStates) {
    TempDir dir;
    auto channels = Channels();
    CPSFile f;
    // A count other than 32: both files exist, empty, and stay open until Close.
    const std::string media = dir / "c31.ps";
    // 31 slots are refused only after both files exist, empty. The object stays open, and Close
    // still returns 0.
    EXPECT_EQ(PSFILE_EINVAL, f.Open(media.c_str(), FileHeader(), 31, channels.data()));
    EXPECT_TRUE(f.IsOpen());
    EXPECT_TRUE(ReadAll(media).empty());
    EXPECT_TRUE(ReadAll(media + "i").empty());
    EXPECT_EQ(0, f.Close());
    EXPECT_FALSE(f.IsOpen());

    // extFlag set: the pack header is written, then -1 with the files open.
    const std::string ext = dir / "ext.ps";
    _PSFILE_HEADER h = FileHeader();
    h.extFlag = 1;
    // With extFlag set, only the 16-byte pack header reaches the media file before the refusal.
    EXPECT_EQ(PSFILE_EINVAL, f.Open(ext.c_str(), h, PSFILE_SLOTS, channels.data()));
    EXPECT_TRUE(f.IsOpen());
    EXPECT_EQ(16u, ReadAll(ext).size());
    f.Close();

    // Not open / missing directory.
    _PSFILE_PACKET p = Frame(0, 0, std::vector<uint8_t>(4));
    // f was closed just above, so the write is refused for lack of an open file.
    EXPECT_EQ(PSFILE_EINVAL, f.Write(p));
    const std::string nowhere = dir / "missing/dir.ps";
    EXPECT_EQ(PSFILE_EOPEN, OpenForWriting(f, nowhere));
    EXPECT_FALSE(f.IsOpen());
    // A descriptor of -1 with no index stream is reported as an open failure, not as a bad
    // argument.
    EXPECT_EQ(PSFILE_EOPEN, f.Open(-1, nullptr, FileHeader(), PSFILE_SLOTS, channels.data()));

    const std::string ok = dir / "ok.ps";
    ASSERT_EQ(0, OpenForWriting(f, ok));
    // Slots run from 0 to 31, so 32 is out of range.
    p.channel = 32;
    EXPECT_EQ(PSFILE_EINVAL, f.Write(p));
    p.channel = 0;
    p.payload = nullptr;  // size without bytes
    EXPECT_EQ(PSFILE_EINVAL, f.Write(p));
    std::vector<uint8_t> big(PSFILE_MAX_PACKET);
    p.payload = big.data();
    p.payloadSize = PSFILE_MAX_PACKET - 32;  // the packet would be 4 194 304 bytes
    EXPECT_EQ(PSFILE_EINVAL, f.Write(p));
    // With the 32-byte header this packet is PSFILE_MAX_PACKET - 32 = 4194272 bytes, already a
    // multiple of 32, so it needs no padding.
    p.payloadSize = PSFILE_MAX_PACKET - 64;  // 4 194 272: the largest packet
    EXPECT_EQ(0, f.Write(p));

    // Complete packets: only lengths that are multiples of 32, from 32 up to 4 194 272.
    std::vector<uint8_t> raw(64, 0);
    // raw begins 00 00 01 E0, the start code and the slot 0 stream id seen in the first packet's
    // bytes, so the 64-byte write counts toward slot 0.
    raw[2] = 1;
    raw[3] = 0xE0;
    // 48 is not a multiple of 32, 0 is below 32, and PSFILE_MAX_PACKET is one 32-byte step above
    // the largest allowed length.
    EXPECT_EQ(PSFILE_EINVAL, f.Write(raw.data(), 48));
    EXPECT_EQ(PSFILE_EINVAL, f.Write(raw.data(), 0));
    EXPECT_EQ(PSFILE_EINVAL, f.Write(big.data(), PSFILE_MAX_PACKET));
    EXPECT_EQ(PSFILE_EINVAL, f.WriteIndex(raw.data(), 4194304 + 32, -1));
    EXPECT_EQ(0, f.Write(raw.data(), 64));
    // The largest payload write and the 64-byte raw packet are the two accepted packets in slot 0.
    EXPECT_EQ(2u, f.Count(0));
    // A stored packet shorter than its own header.
    _PSFILE_PACKET stored{};
    stored.data = raw.data();
    // 31 bytes cannot hold a 32-byte packet header, and the count stays at 2.
    stored.size = 31;
    EXPECT_EQ(PSFILE_EINVAL, f.Write(stored));
    EXPECT_EQ(2u, f.Count(0));
}

// The writer adopts an open descriptor and stream instead of paths. A sparse hole of 5 GiB pushes
// the second packet past 4 GiB.
TEST(PSFileWriter, AdoptedFilesAndPositionsPast4GiB) {
    // Positions are 64-bit: a media file that has grown past 4 GiB still gets exact entries.
    TempDir dir;
    const std::string media = dir / "big.ps";
    auto channels = Channels();
    const auto payload = Payload(64, 5);
    const int64_t gap = (int64_t{5} << 30);  // sparse hole of 5 GiB
    {
        int fd = ::open(media.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        FILE* index = std::fopen((media + "i").c_str(), "w+b");
        ASSERT_NE(nullptr, index);
        CPSFile f;
        ASSERT_EQ(0, f.Open(fd, index, FileHeader(), PSFILE_SLOTS, channels.data()));
        ASSERT_EQ(0, f.Write(Frame(0, 0, payload)));
        // ftruncate extends the media file with a hole after the first 96-byte packet, and the
        // next packet is expected right after that hole.
        if (::ftruncate(fd, kDataStart + 96 + gap) != 0) GTEST_SKIP() << "no sparse files here";
        ASSERT_EQ(0, f.Write(Frame(0, 40, payload)));
        EXPECT_GT(f.Size(), gap);
    }
    const auto idx = ReadAll(media + "i");
    // Positions are 32-byte units in a 32-bit field, so (96 + 5 GiB) / 32 = 167772163 still fits.
    // The field would run out only 128 GiB past the first packet.
    EXPECT_EQ(static_cast<uint32_t>((96 + gap) / 32),
              Le32At(idx, EntryOffset(1) + kEntPosition.offset));
    CPSFile r;
    ASSERT_EQ(0, r.Open(media.c_str()));
    std::vector<uint8_t> buffer;
    _PSFILE_PACKET p;
    ASSERT_EQ(0, ReadWithData(r, 0, 1, buffer, p));
    EXPECT_EQ(40u, p.msOfDay);
    EXPECT_EQ(payload, std::vector<uint8_t>(p.payload, p.payload + p.payloadSize));
}

TEST(PSFileWriter, IndexEntriesWrittenInPlaceMatchAStreamWithoutDescriptor) {
    // With a descriptor the writer puts entries straight at their place in the index; a stream
    // that has none gets them through its own seeks and writes. Both give the same files.
    TempDir dir;
    auto channels = Channels();
    auto write = [&](CPSFile& f) {
        for (uint32_t i = 0; i < 40; ++i) {
            // Slots 0, 1 and 16 interleave, so each new entry links back across entries of other
            // slots.
            const uint16_t slot = i % 3 == 2 ? 16 : static_cast<uint16_t>(i % 2);
            // Gaps of more than a second start new clips now and then.
            ASSERT_EQ(
                0, f.Write(Frame(slot, 1000 + i * 400 + (i / 10) * 5000, Payload(50 + 30 * i, i))));
        }
    };
    const std::string direct = dir / "direct.ps";
    {
        CPSFile f;
        ASSERT_EQ(0, OpenForWriting(f, direct));
        write(f);
    }
    const std::string opaque = dir / "opaque.ps";
    {
        const int fd = ::open(opaque.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        FILE* index = OpenOpaqueIndex(opaque + "i");
        ASSERT_NE(nullptr, index);
        // OpenOpaqueIndex returns a stream without a descriptor. That forces the writer to use the
        // stream's own seeks and writes for the index.
        ASSERT_EQ(-1, fileno(index));
        CPSFile f;
        ASSERT_EQ(0, f.Open(fd, index, FileHeader(), PSFILE_SLOTS, channels.data()));
        write(f);
    }
    // Both media files, and both index files, must match byte for byte.
    EXPECT_EQ(ReadAll(direct), ReadAll(opaque));
    const auto index = ReadAll(direct + "i");
    EXPECT_EQ(index, ReadAll(opaque + "i"));
    EXPECT_EQ(40u, Le32At(index, kHdrEntryCount.offset));  // entry count in the header
    CPSFile r;
    ASSERT_EQ(0, r.Open(direct.c_str()));
    ASSERT_EQ(40u, r.Count(PSFILE_ALL_SLOTS));
    std::vector<uint8_t> buffer;
    _PSFILE_PACKET p;
    // Every slot-1 packet must be readable through the index written by the direct path.
    for (uint32_t i = 0; i < r.Count(1); ++i) ASSERT_EQ(0, ReadWithData(r, 1, i, buffer, p)) << i;
}
