// Reading PS recordings: by channel, by file position, across channels, without a finished
// index, without any index, and embedded in an export.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "rimvaultpi/psfile/PSFile.h"
#include "rimvaultpi/psfile/PSLayout.h"
#include "rimvaultpi/psfile/tests/PSTestUtil.h"

using namespace pslayout;
using namespace pstest;

namespace {

struct Written {
    uint16_t channel;
    uint32_t ms;
    bool key;
    std::vector<uint8_t> payload;
};

// 40 packets on slots 0, 1 and 17 in an irregular order; slot 1 stops early.
std::vector<Written> Plan() {
    // Worked through the pattern: slot 1 takes positions 3, 6, 11, 14, 19, 22, 27 and 30.
    // Positions 35 and 38 would also be slot 1, but they go to slot 0 because i > 30. So slot 1
    // has 8 packets, slot 17 has 10 (1, 5, 9, …, 37) and slot 0 has the remaining 22.
    std::vector<Written> plan;
    const uint16_t pattern[] = {0, 17, 0, 1, 0, 17, 1, 0};
    for (uint32_t i = 0; i < 40; ++i) {
        uint16_t ch = pattern[i % 8];
        if (ch == 1 && i > 30) ch = 0;
        // Times start at 3600000 ms, which is 01:00:00.000, and step by 40 ms. That is why every
        // packet reads back in hour 1. Every fifth packet is a key frame. Payload sizes vary
        // between 20 and 319 bytes, so packets need different amounts of alignment padding.
        plan.push_back({ch, 3600000 + 40 * i, i % 5 == 0, Payload(20 + (i * 37) % 300, i)});
    }
    return plan;
}

// An ASSERT failure here returns only from this helper, not from the calling test. The writer is
// destroyed on return, and the tests then find the index beside the media under the media name
// plus "i".
void WriteRecording(const std::string& media, const std::vector<Written>& plan) {
    CPSFile f;
    ASSERT_EQ(0, OpenForWriting(f, media));
    for (const Written& w : plan) ASSERT_EQ(0, f.Write(Frame(w.channel, w.ms, w.payload, w.key)));
}

// Gives the plan positions of one channel's packets, in file order. Entry n is therefore that
// channel's packet n; for channel 1 this is {3, 6, 11, 14, 19, 22, 27, 30}.
std::vector<uint32_t> PlanIndexes(const std::vector<Written>& plan, uint16_t channel) {
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < plan.size(); ++i) {
        if (plan[i].channel == channel) out.push_back(i);
    }
    return out;
}

// Checks every packet of every slot, in file order and by channel, against what was written.
void ExpectContents(CPSFile& f, const std::vector<Written>& plan) {
    // With PSFILE_ALL_SLOTS the index is a position in the whole file, so the count must be all 40
    // packets.
    ASSERT_EQ(plan.size(), f.Count(PSFILE_ALL_SLOTS));
    std::vector<uint8_t> buffer;
    for (uint32_t i = 0; i < plan.size(); ++i) {
        _PSFILE_PACKET p;
        ASSERT_EQ(0, ReadWithData(f, PSFILE_ALL_SLOTS, i, buffer, p)) << i;
        EXPECT_EQ(plan[i].channel, p.channel) << i;
        EXPECT_EQ(plan[i].ms, p.msOfDay) << i;
        EXPECT_EQ(plan[i].payload, std::vector<uint8_t>(p.payload, p.payload + p.payloadSize)) << i;
    }
    // The second pass numbers packets per channel, so it checks that the per-slot chains link the
    // same packets that the file-order pass found.
    for (uint16_t ch : {0, 1, 17}) {
        const auto want = PlanIndexes(plan, ch);
        ASSERT_EQ(want.size(), f.Count(ch)) << ch;
        for (uint32_t n = 0; n < want.size(); ++n) {
            _PSFILE_PACKET p;
            ASSERT_EQ(0, ReadWithData(f, ch, n, buffer, p)) << ch << "/" << n;
            const Written& w = plan[want[n]];
            EXPECT_EQ(w.ms, p.msOfDay);
            // A key frame is read back with the bit of value 2 clear in frameType. Any other frame
            // has it set.
            EXPECT_EQ(w.key, (p.frameType & 2) == 0);
            EXPECT_EQ(w.payload, std::vector<uint8_t>(p.payload, p.payload + p.payloadSize));
            // The writing helper stamps 2020-01-02. Times from 3600000 to 3601560 ms all fall
            // within hour 1.
            EXPECT_EQ(2020, p.year);
            EXPECT_EQ(1, p.month);
            EXPECT_EQ(2, p.day);
            EXPECT_EQ(1, p.hour);
        }
    }
    // Slots that were never written must count zero, including the highest slot, 31.
    for (uint16_t ch : {2, 16, 31}) EXPECT_EQ(0u, f.Count(ch));
}

// An index stream whose reads are recorded, to see how many entries an operation reads.
struct ReadLog {
    // Descriptor of the index file. It is read only through pread, so its own file offset never
    // moves.
    int fd;
    // Logical stream position, kept here because pread ignores the descriptor offset; the seek
    // callback sets it.
    off64_t pos;
    std::vector<int64_t> reads;  // offsets
};

FILE* LoggedStream(ReadLog* log) {
    cookie_io_functions_t io = {};
    io.read = [](void* c, char* buf, size_t n) -> ssize_t {
        auto* l = static_cast<ReadLog*>(c);
        // pread reads at the logical position, so a seek only changes pos and never touches the
        // descriptor.
        const ssize_t r = ::pread(l->fd, buf, n, l->pos);
        // End of file (0) and errors (-1) are not logged. Only bytes actually read advance the
        // position.
        if (r > 0) {
            l->reads.push_back(l->pos);
            l->pos += r;
        }
        return r;
    };
    io.seek = [](void* c, off64_t* off, int whence) -> int {
        auto* l = static_cast<ReadLog*>(c);
        if (whence == SEEK_SET) {
            l->pos = *off;
        } else if (whence == SEEK_CUR) {
            l->pos += *off;
        } else {
            // SEEK_END takes the file size from lseek and adds the offset. The offset is normally
            // zero or negative.
            l->pos = ::lseek(l->fd, 0, SEEK_END) + *off;
        }
        *off = l->pos;
        return 0;
    };
    // Closing closes the descriptor but does not free the ReadLog; the test deletes it itself.
    io.close = [](void* c) -> int { return ::close(static_cast<ReadLog*>(c)->fd); };
    FILE* f = fopencookie(log, "rb", io);
    // A buffer of one entry: every entry read is one read of the underlying file.
    static char buffer[PSFILE_ENTRY_SIZE];
    // setvbuf must come before any read on the stream. The buffer is static, so it can serve only
    // one stream from this function at a time.
    if (f != nullptr) setvbuf(f, buffer, _IOFBF, sizeof(buffer));
    return f;
}

}  // namespace

TEST(PSFileReader, ReadsEveryPacketBackWithItsIndex) {
    TempDir dir;
    const std::string media = dir / "r.ps";
    const auto plan = Plan();
    WriteRecording(media, plan);
    CPSFile f;
    ASSERT_EQ(0, f.Open(media.c_str()));
    // The writer left a finished index next to the media, so Open uses it instead of scanning.
    EXPECT_TRUE(f.HasIndex());
    ExpectContents(f, plan);

    _PSFILE_PACKET first{}, last{};
    // PacketTimes fills the first and last packet of a selection. For all slots these are plan[0]
    // and plan[39].
    ASSERT_EQ(0, f.PacketTimes(PSFILE_ALL_SLOTS, first, last));
    EXPECT_EQ(plan.front().ms, first.msOfDay);
    EXPECT_EQ(plan.back().ms, last.msOfDay);
    // For slot 1 the last packet is plan[30], written at 3601200 ms, which is before slot 1 stops.
    ASSERT_EQ(0, f.PacketTimes(1, first, last));
    EXPECT_EQ(1u, first.channel);
    EXPECT_EQ(plan[PlanIndexes(plan, 1).back()].ms, last.msOfDay);
    // A slot with no packets is refused, just like slot 32, which is past the 32 slots 0 to 31.
    EXPECT_EQ(PSFILE_EINVAL, f.PacketTimes(2, first, last));
    EXPECT_EQ(PSFILE_EINVAL, f.PacketTimes(32, first, last));

    _PSFILE_PACKET p{};
    p.channel = 0;
    // An index equal to Count is one past the last packet.
    p.index = f.Count(0);
    EXPECT_EQ(PSFILE_EINVAL, f.Read(p));
    p.channel = 32;
    p.index = 0;
    EXPECT_EQ(PSFILE_EINVAL, f.Read(p));
}

TEST(PSFileReader, DescriptionOnlyAndBufferTooSmall) {
    TempDir dir;
    const std::string media = dir / "d.ps";
    const auto plan = Plan();
    WriteRecording(media, plan);
    CPSFile f;
    ASSERT_EQ(0, f.Open(media.c_str()));
    _PSFILE_PACKET p{};
    p.channel = 17;
    p.index = 1;
    // p{} left data null, so Read only fills the description.
    ASSERT_EQ(0, f.Read(p));  // no buffer: the description only
    const Written& w = plan[PlanIndexes(plan, 17)[1]];
    // The stored length is the packet header plus payload, rounded up to kPacketAlign. Here w is
    // plan[5], whose payload is 20 + 185 = 205 bytes.
    const uint32_t length =
        (kPacketHeaderSize + static_cast<uint32_t>(w.payload.size()) + kPacketAlign - 1) /
        kPacketAlign * kPacketAlign;
    EXPECT_EQ(length, p.size);
    EXPECT_EQ(17u, p.channel);
    EXPECT_EQ(w.ms, p.msOfDay);
    EXPECT_EQ(nullptr, p.payload);

    std::vector<uint8_t> buffer(length, 0xAA);
    p.data = buffer.data();
    p.size = length - 1;
    // A buffer one byte shorter than the padded length is refused, even though the unpadded packet
    // would fit.
    EXPECT_EQ(PSFILE_EINVAL, f.Read(p));
    EXPECT_EQ(0xAA, buffer[0]);  // nothing was read into the short buffer
    p.size = length;
    ASSERT_EQ(0, f.Read(p));
    // After a successful read, size holds header plus payload without the padding.
    EXPECT_EQ(kPacketHeaderSize + w.payload.size(), p.size);
    EXPECT_EQ(0xC1, buffer[kPktStreamId]);  // stream id of slot 17
}

TEST(PSFileReader, SequentialReadsCostOneEntryEachAndBackwardReadsWalkBack) {
    TempDir dir;
    const std::string media = dir / "walk.ps";
    const auto plan = Plan();
    WriteRecording(media, plan);

    // The ReadLog is on the heap and deleted only after the block below. It therefore outlives f
    // and whatever f does with the stream when it is destroyed.
    auto* log = new ReadLog{::open((media + "i").c_str(), O_RDONLY), 0, {}};
    ASSERT_GE(log->fd, 0);
    FILE* index = LoggedStream(log);
    ASSERT_NE(nullptr, index);
    const auto want = PlanIndexes(plan, 0);
    {
        CPSFile f;
        ASSERT_EQ(0, f.Open(::open(media.c_str(), O_RDONLY), index, 0, 0));
        // Clearing after Open keeps the reads made while opening out of the count.
        log->reads.clear();
        for (uint32_t n = 0; n < 10; ++n) {
            _PSFILE_PACKET p{};
            p.channel = 0;
            p.index = n;
            ASSERT_EQ(0, f.Read(p));
            EXPECT_EQ(plan[want[n]].ms, p.msOfDay);
        }
        // Ten packets, ten entry reads, each at its own entry.
        ASSERT_EQ(10u, log->reads.size());
        // Entries are stored in file order, so channel 0's packet n has its entry at the position
        // of its plan index.
        for (uint32_t n = 0; n < 10; ++n) EXPECT_EQ(EntryOffset(want[n]), log->reads[n]);

        log->reads.clear();
        _PSFILE_PACKET p{};
        p.channel = 0;
        // Going from packet 9 back to 5 takes four steps along the prev links, one entry read
        // each. The last read is entry 5 itself.
        p.index = 5;  // after packet 9: four steps back along the chain
        ASSERT_EQ(0, f.Read(p));
        EXPECT_EQ(plan[want[5]].ms, p.msOfDay);
        ASSERT_EQ(4u, log->reads.size());
        EXPECT_EQ(EntryOffset(want[5]), log->reads.back());

        log->reads.clear();
        p.index = 5;  // the cursor stands there already
        ASSERT_EQ(0, f.Read(p));
        EXPECT_TRUE(log->reads.empty());

        // Reads across channels: consecutive positions cost one entry read each.
        const uint16_t both[] = {0, 17};
        p = {};
        p.index = 0;
        // The first merged read positions the cursor before the log is cleared, so only the
        // following moves are counted.
        ASSERT_EQ(0, f.Read(p, 2, both));
        log->reads.clear();
        for (uint32_t n = 1; n < 8; ++n) {
            p = {};
            p.index = n;
            ASSERT_EQ(0, f.Read(p, 2, both));
        }
        // Positions 1 to 7 of {0, 17} lie at plan indexes 1, 2, 4, 5, 7, 8 and 9. Entries 3 and 6
        // in between belong to slot 1, so at most one extra read per step is allowed.
        EXPECT_LE(log->reads.size(), 8u + 7u);  // at most one unselected entry between
    }
    delete log;
}

TEST(PSFileReader, ReadsAcrossSeveralChannelsInMediaOrder) {
    TempDir dir;
    const std::string media = dir / "merge.ps";
    const auto plan = Plan();
    WriteRecording(media, plan);
    // Runs once with the index and once after deleting it, so both the indexed and the scanned
    // reader must give the same merged order.
    for (bool scanned : {false, true}) {
        if (scanned) {
            ASSERT_EQ(0, ::unlink((media + "i").c_str()));
        }
        CPSFile f;
        ASSERT_EQ(0, f.Open(media.c_str()));
        EXPECT_EQ(!scanned, f.HasIndex());
        struct Selection {
            std::vector<uint16_t> slots;
        } selections[] = {{{0, 17}}, {{17, 1}}, {{1}}, {{0, 1, 17, 17, 40}}};
        for (const Selection& s : selections) {
            std::vector<uint32_t> want;
            for (uint32_t i = 0; i < plan.size(); ++i) {
                for (uint16_t slot : s.slots) {
                    if (plan[i].channel == slot) {
                        want.push_back(i);
                        // The break makes a slot listed twice contribute each of its packets only
                        // once.
                        break;
                    }
                }
            }
            const uint32_t n = static_cast<uint32_t>(s.slots.size());
            ASSERT_EQ(want.size(), f.Count(n, s.slots.data()));
            // Forward, then backward, then jumps: the cursor must find each position.
            std::vector<uint32_t> order;
            for (uint32_t k = 0; k < want.size(); ++k) order.push_back(k);
            // `k-- > 0` counts down from size−1 to 0 without the unsigned value wrapping below
            // zero.
            for (uint32_t k = static_cast<uint32_t>(want.size()); k-- > 0;) order.push_back(k);
            // Every selection has at least 8 packets (slot 1 alone has 8), so positions 3, 0,
            // size−1, 7 and 2 are all valid.
            for (uint32_t k : {3u, 0u, static_cast<uint32_t>(want.size()) - 1, 7u, 2u}) {
                order.push_back(k);
            }
            std::map<uint16_t, uint32_t> numberInSlot;
            // Number of each packet within its own slot. A merged read reports this number in
            // p.index, not the merged position.
            std::vector<uint32_t> slotNumber(plan.size());
            for (uint32_t i = 0; i < plan.size(); ++i)
                slotNumber[i] = numberInSlot[plan[i].channel]++;
            // A buffer of PSFILE_MAX_PACKET bytes fits any packet.
            std::vector<uint8_t> buffer(PSFILE_MAX_PACKET);
            for (uint32_t k : order) {
                _PSFILE_PACKET p{};
                p.index = k;
                p.data = buffer.data();
                p.size = PSFILE_MAX_PACKET;
                ASSERT_EQ(0, f.Read(p, n, s.slots.data())) << k;
                const Written& w = plan[want[k]];
                EXPECT_EQ(w.channel, p.channel) << k;
                EXPECT_EQ(slotNumber[want[k]], p.index) << k;
                EXPECT_EQ(w.ms, p.msOfDay) << k;
                EXPECT_EQ(w.payload, std::vector<uint8_t>(p.payload, p.payload + p.payloadSize));
            }
            _PSFILE_PACKET p{};
            // One past the last merged position must fail.
            p.index = static_cast<uint32_t>(want.size());
            EXPECT_EQ(PSFILE_EINVAL, f.Read(p, n, s.slots.data()));
        }
        const uint16_t none[] = {0};
        EXPECT_EQ(0u, f.Count(0, none));
        // A list of 32 entries is refused and counts zero, while the same slot listed 31 times is
        // accepted.
        std::vector<uint16_t> many(32, 0);
        EXPECT_EQ(0u, f.Count(32, many.data()));
        EXPECT_EQ(f.Count(0), f.Count(31, many.data()));  // slot 0 listed 31 times counts once
        _PSFILE_PACKET p{};
        // An empty slot list and a list of PSFILE_SLOTS entries are both refused for Read as well.
        EXPECT_EQ(PSFILE_EINVAL, f.Read(p, 0, none));
        EXPECT_EQ(PSFILE_EINVAL, f.Read(p, PSFILE_SLOTS, many.data()));
    }
}

TEST(PSFileReader, UnfinishedIndexIsRebuiltOnOpen) {
    // A writer that never reached Close: copy both files while it is still open.
    TempDir dir;
    const std::string media = dir / "live.ps";
    const std::string copy = dir / "crashed.ps";
    const auto plan = Plan();
    {
        CPSFile f;
        ASSERT_EQ(0, OpenForWriting(f, media));
        for (const Written& w : plan) {
            ASSERT_EQ(0, f.Write(Frame(w.channel, w.ms, w.payload, w.key)));
        }
        // Both files are copied while f is still open, so the copy holds entries but not the
        // finished header.
        ASSERT_TRUE(WriteAll(copy, ReadAll(media)));
        ASSERT_TRUE(WriteAll(copy + "i", ReadAll(media + "i")));
    }
    const auto stale = ReadAll(copy + "i");
    // The stale index claims zero entries. Its size shows that all 40 entries are present, with no
    // clip records after them.
    ASSERT_EQ(0u,
              Le32At(stale, kHdrEntryCount.offset));  // the header says 0 entries, no clips follow
    ASSERT_EQ(PSFILE_ENTRIES_START + PSFILE_ENTRY_SIZE * plan.size(), stale.size());

    CPSFile closed, crashed;
    ASSERT_EQ(0, closed.Open(media.c_str()));
    // Opening the crashed copy must succeed and rebuild the counts, chains and clips from the
    // entries.
    ASSERT_EQ(0, crashed.Open(copy.c_str()));
    ExpectContents(crashed, plan);
    for (uint32_t slot = 0; slot < PSFILE_SLOTS; ++slot) {
        EXPECT_EQ(closed.Count(slot), crashed.Count(slot)) << slot;
        _PSFILE_PACKET a1{}, a2{}, b1{}, b2{};
        // Return codes are compared too, so slots with no packets must fail the same way in both
        // files.
        EXPECT_EQ(closed.PacketTimes(slot, a1, a2), crashed.PacketTimes(slot, b1, b2));
        EXPECT_EQ(a1.msOfDay, b1.msOfDay);
        EXPECT_EQ(a2.msOfDay, b2.msOfDay);
        _PSFILE_CHANNEL c1, c2;
        ASSERT_EQ(0, closed.ChannelInfo(slot, c1));
        ASSERT_EQ(0, crashed.ChannelInfo(slot, c2));
        EXPECT_EQ(c1.codec, c2.codec);
        EXPECT_EQ(c1.flags, c2.flags);
        // Rebuilt records take the attribute of the slot's packets (the file's packetAttr 1);
        // slots without packets keep the one stored when the file was opened.
        EXPECT_EQ(closed.Count(slot) != 0 ? 1 : c1.attr, c2.attr);
    }
    // The clips exist in memory and match the ones the finished index stores.
    uint32_t clips = 0;
    // Clip returns nonzero past the last clip. The finished index stores three clips, and the
    // rebuilt one must have the same number.
    PSClip a, b;
    while (closed.Clip(clips, a) == 0) {
        ASSERT_EQ(0, crashed.Clip(clips, b)) << clips;
        EXPECT_EQ(a.slot, b.slot);
        EXPECT_EQ(a.flags, b.flags);
        // The whole struct tm is compared byte by byte, including fields such as tm_wday.
        EXPECT_EQ(0, std::memcmp(&a.start, &b.start, sizeof(a.start)));
        EXPECT_EQ(0, std::memcmp(&a.end, &b.end, sizeof(a.end)));
        ++clips;
    }
    EXPECT_EQ(3u, clips);
    EXPECT_NE(0, crashed.Clip(clips, b));
}

TEST(PSFileReader, MediaWithoutIndexIsScanned) {
    TempDir dir;
    const std::string media = dir / "noindex.ps";
    const auto plan = Plan();
    WriteRecording(media, plan);
    ASSERT_EQ(0, ::unlink((media + "i").c_str()));
    CPSFile f;
    ASSERT_EQ(0, f.Open(media.c_str()));
    EXPECT_FALSE(f.HasIndex());
    // The scan still finds where the data begins: after the pack header and stream map.
    EXPECT_EQ(kDataStart, f.DataStart());
    ExpectContents(f, plan);
    _PSFILE_CHANNEL c;
    ASSERT_EQ(0, f.ChannelInfo(17, c));
    // Without an index, channel descriptions still come back for slot 17.
    EXPECT_EQ(0xC1, c.streamId);
    EXPECT_EQ(1, c.codec);
    // Frames since the last key frame are counted as the writer counts them.
    CPSFile indexed;
    // An identical recording with its index serves as the reference for values only the writer
    // computes.
    WriteRecording(dir / "again.ps", plan);
    ASSERT_EQ(0, indexed.Open((dir / "again.ps").c_str()));
    for (uint32_t n = 0; n < f.Count(0); ++n) {
        _PSFILE_PACKET a{}, b{};
        a.channel = b.channel = 0;
        a.index = b.index = n;
        ASSERT_EQ(0, f.Read(a));
        ASSERT_EQ(0, indexed.Read(b));
        // gopIndex counts frames since the last key frame. The scanner must derive the same counts
        // from the key flags.
        EXPECT_EQ(b.gopIndex, a.gopIndex) << n;
    }
}

TEST(PSFileReader, MediaWithoutPackHeaderIsReadFromItsFirstByte) {
    TempDir dir;
    const std::string media = dir / "full.ps";
    const std::string bare = dir / "bare.ps";
    const auto plan = Plan();
    WriteRecording(media, plan);
    const auto bytes = ReadAll(media);
    // The bytes before kDataStart, that is the pack header and stream map, are dropped.
    ASSERT_TRUE(WriteAll(bare, std::vector<uint8_t>(bytes.begin() + kDataStart, bytes.end())));
    CPSFile f;
    ASSERT_EQ(0, f.Open(bare.c_str()));
    // With no pack header the data starts at byte 0.
    EXPECT_EQ(0, f.DataStart());
    ExpectContents(f, plan);
    _PSFILE_HEADER h;
    // Neither a stream map nor an index ("bare.psi" does not exist) is left, so file and channel
    // descriptions are refused.
    EXPECT_EQ(PSFILE_EINVAL, f.FileInfo(h));
    _PSFILE_CHANNEL c;
    EXPECT_EQ(PSFILE_EINVAL, f.ChannelInfo(0, c));
}

TEST(PSFileReader, ScannedDatesFromPacketsWithoutPackedDates) {
    // Packets of other writers: byte 28 with bit 7 clear holds seconds since 1970 in bytes
    // 28-31; the milliseconds come from the decode time stamp.
    TempDir dir;
    const std::string media = dir / "secs.ps";
    std::vector<uint8_t> packet(64, 0);
    // Bytes 0 to 2 are the MPEG start code prefix 00 00 01, and stream id 0xE0 follows it.
    packet[2] = 1;
    packet[kPktStreamId] = 0xE0;
    packet[kPktLength] = 0x80;  // length 64
    packet[kPktLength + 1] = 0x08;
    packet[kPktLength + 2] = 0x40;
    // Time stamps use the 90 kHz MPEG clock: 1234 ms × 90 = 111060 ticks.
    const uint64_t dts = 1234 * 90;  // ... 1.234 s: 234 ms
    uint8_t* const d = &packet[kPktDts];
    // MPEG PES layout: the 33-bit value is split into 3, 15 and 15 bits. Each part is followed by
    // a marker bit set to 1, and the first byte also carries the 4-bit prefix.
    d[0] = static_cast<uint8_t>(0x31 | ((dts >> 29) & 0x0E));
    d[1] = static_cast<uint8_t>(dts >> 22);
    d[2] = static_cast<uint8_t>(((dts >> 14) & 0xFE) | 1);
    d[3] = static_cast<uint8_t>(dts >> 7);
    d[4] = static_cast<uint8_t>(((dts << 1) & 0xFE) | 1);
    const uint32_t seconds = 0x5E639409;  // 2020-03-07 12:31:05 UTC; byte 28 = 0x09
    // memcpy stores the seconds in host byte order.
    std::memcpy(&packet[kPktCodec], &seconds, 4);
    ASSERT_TRUE(WriteAll(media, packet));
    CPSFile f;
    ASSERT_EQ(0, f.Open(media.c_str()));
    // Stream id 0xE0 is read as slot 0, just as slot 4 carries 0xE4 in FileAndChannelDescriptions.
    ASSERT_EQ(1u, f.Count(0));
    _PSFILE_PACKET p{};
    p.channel = 0;
    ASSERT_EQ(0, f.Read(p));
    EXPECT_EQ(2020, p.year);
    EXPECT_EQ(3, p.month);
    EXPECT_EQ(7, p.day);
    EXPECT_EQ(12, p.hour);
    EXPECT_EQ(31, p.minute);
    EXPECT_EQ(5, p.second);
    EXPECT_EQ(234, p.millisecond);
}

TEST(PSFileReader, FileAndChannelDescriptions) {
    TempDir dir;
    const std::string media = dir / "desc.ps";
    auto channels = Channels();
    const char title[] = "exactly thirty-two characters!!!";
    // The title fills the 32-character field exactly, leaving no room for a terminator on disk.
    static_assert(sizeof(title) == 33, "32 characters");
    // The argument comes back as packetAttr (3) when the header is read.
    _PSFILE_HEADER h = FileHeader(3);
    h.title = title;
    h.infoWord2 = 0x01020304;
    channels[4].name = "porch";
    channels[4].info6 = 6;
    channels[4].info7 = 7;
    channels[4].infoWord1 = 0xCAFEF00D;
    channels[20].sampleRate = 0xFFFF;  // stored FF FF: reads back as 8000
    channels[21].sampleRate = 0;
    channels[22].sampleRate = 44100;  // 0xAC44 with the flag bit set
    channels[22].audioFlag = 1;
    channels[22].audioParam = 0xBEEF;
    {
        CPSFile f;
        // Opening with a header creates the file for writing. The block then ends, so the writer
        // is gone before the file is reopened for reading.
        ASSERT_EQ(0, f.Open(media.c_str(), h, PSFILE_SLOTS, channels.data()));
    }
    CPSFile f;
    ASSERT_EQ(0, f.Open(media.c_str()));
    _PSFILE_HEADER out;
    ASSERT_EQ(0, f.FileInfo(out));
    EXPECT_EQ(3, out.packetAttr);
    EXPECT_EQ(0x01020304u, out.infoWord2);
    ASSERT_NE(nullptr, out.title);
    EXPECT_STREQ(title, out.title);  // 32 characters, no terminator on disk, one in memory
    EXPECT_EQ(0, out.extFlag);

    _PSFILE_CHANNEL c;
    ASSERT_EQ(0, f.ChannelInfo(4, c));
    // Values not set above (stream type, id and sizes) come from the defaults of Channels().
    EXPECT_EQ(0x1B, c.streamType);
    EXPECT_EQ(0xE4, c.streamId);
    EXPECT_EQ(20, c.widthDiv16);
    EXPECT_EQ(15, c.heightDiv16);
    EXPECT_EQ(6, c.info6);
    EXPECT_EQ(7, c.info7);
    EXPECT_EQ(0xCAFEF00Du, c.infoWord1);
    EXPECT_STREQ("porch", c.name);
    EXPECT_EQ(4, c.codec);
    EXPECT_EQ(0, c.attr);
    struct Audio {
        uint32_t slot;
        uint16_t rate;
        uint8_t flag;
    } audio[] = {{20, 8000, 0}, {21, 8000, 0}, {22, 0xAC44 & 0xFFF7, 1}, {16, 16000, 0}};
    for (const Audio& a : audio) {
        ASSERT_EQ(0, f.ChannelInfo(a.slot, c)) << a.slot;
        EXPECT_EQ(a.rate, c.sampleRate) << a.slot;
        EXPECT_EQ(a.flag, c.audioFlag) << a.slot;
    }
    ASSERT_EQ(0, f.ChannelInfo(22, c));
    EXPECT_EQ(0xBEEF, c.audioParam);
    EXPECT_EQ(PSFILE_EINVAL, f.ChannelInfo(32, c));
}

TEST(PSFileReader, InvalidClipRecordIsRefused) {
    TempDir dir;
    const std::string media = dir / "clips.ps";
    const auto plan = Plan();
    WriteRecording(media, plan);
    auto idx = ReadAll(media + "i");
    // The clip records begin right after the 40 entries.
    const size_t clips = PSFILE_ENTRIES_START + PSFILE_ENTRY_SIZE * plan.size();
    // The finished index ends with exactly three clip records.
    ASSERT_EQ(clips + 3 * PSFILE_CLIP_RECORD_SIZE, idx.size());
    idx[clips + PSFILE_CLIP_RECORD_SIZE + 2] = 1;  // clip 1: bytes 2-3 must be zero
    idx[clips + 2 * PSFILE_CLIP_RECORD_SIZE + kClipSlot.offset] = 32;  // clip 2: slot out of range
    ASSERT_TRUE(WriteAll(media + "i", idx));
    CPSFile f;
    ASSERT_EQ(0, f.Open(media.c_str()));
    PSClip c;
    ASSERT_EQ(0, f.Clip(0, c));
    EXPECT_EQ(0, c.slot);
    // struct tm counts years from 1900 and months from 0, so 120 and 0 mean January 2020. tm_wday
    // stays −1.
    EXPECT_EQ(1, c.start.tm_hour);
    EXPECT_EQ(0, c.start.tm_mon);
    EXPECT_EQ(120, c.start.tm_year);
    EXPECT_EQ(2, c.start.tm_mday);
    EXPECT_EQ(-1, c.start.tm_wday);
    EXPECT_EQ(PSFILE_EINVAL, f.Clip(1, c));
    EXPECT_EQ(PSFILE_EINVAL, f.Clip(2, c));
    // Clip 3 is past the last clip.
    EXPECT_EQ(PSFILE_EINVAL, f.Clip(3, c));
}

TEST(PSFileReader, TimesPastMidnightMoveToTheNextDay) {
    TempDir dir;
    const std::string media = dir / "late.ps";
    {
        CPSFile f;
        ASSERT_EQ(0, OpenForWriting(f, media));
        const auto payload = Payload(8, 1);
        // Frame is given time 0, and then the hour is set to 24, which is out of the normal range.
        _PSFILE_PACKET p = Frame(0, 0, payload);
        p.hour = 24;  // 24:00:00.500 of 2020-01-02
        p.millisecond = 500;
        ASSERT_EQ(0, f.Write(p));
    }
    CPSFile f;
    ASSERT_EQ(0, f.Open(media.c_str()));
    _PSFILE_PACKET p{};
    p.channel = 0;
    ASSERT_EQ(0, f.Read(p));
    // 24:00:00.500 rolls over to day 3 at 00:00:00.500, and msOfDay counts from the new midnight.
    EXPECT_EQ(3, p.day);
    EXPECT_EQ(0, p.hour);
    EXPECT_EQ(500, p.millisecond);
    EXPECT_EQ(500u, p.msOfDay);
    PSClip c;
    ASSERT_EQ(0, f.Clip(0, c));
    // The clip start rolls over in the same way.
    EXPECT_EQ(3, c.start.tm_mday);
    EXPECT_EQ(0, c.start.tm_hour);
}

TEST(PSFileReader, OpenFailures) {
    TempDir dir;
    CPSFile f;
    EXPECT_EQ(PSFILE_EOPEN, f.Open((dir / "missing.ps").c_str()));
    EXPECT_FALSE(f.IsOpen());
    // An invalid media descriptor fails to open just like a missing file.
    EXPECT_EQ(PSFILE_EOPEN, f.Open(-1, nullptr, 0, 0));
    // A negative second argument is refused with EINVAL.
    EXPECT_EQ(PSFILE_EINVAL, f.Open((dir / "x").c_str(), -1, 0));
    // An index with a bad header closes the object.
    const std::string media = dir / "bad.ps";
    WriteRecording(media, Plan());
    auto idx = ReadAll(media + "i");
    // A header size of 65 is refused. Writing back 64 below makes the header acceptable again.
    idx[kHdrHeaderSize.offset] = 65;
    ASSERT_TRUE(WriteAll(media + "i", idx));
    EXPECT_EQ(PSFILE_EINVAL, f.Open(media.c_str()));
    EXPECT_FALSE(f.IsOpen());
    idx[kHdrHeaderSize.offset] = 64;
    // Format 0 is refused. Format 1 is restored below.
    idx[kHdrFormat.offset] = 0;
    ASSERT_TRUE(WriteAll(media + "i", idx));
    EXPECT_EQ(PSFILE_EINVAL, f.Open(media.c_str()));
    idx[kHdrFormat.offset] = 1;
    // The index is cut to 60 bytes, less than the 64-byte header, which gives a read error rather
    // than EINVAL.
    ASSERT_TRUE(WriteAll(media + "i", std::vector<uint8_t>(idx.begin(), idx.begin() + 60)));
    EXPECT_EQ(PSFILE_EREAD, f.Open(media.c_str()));
    EXPECT_FALSE(f.IsOpen());
}
