// Writes of PS recordings that fail part way, packets held back, and finishing a recording.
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
#include "tests/support/FileSizeLimit.h"

using namespace pslayout;
using namespace pstest;

namespace {

// Packet `index` of `slot` of `r` has the time of day `msOfDay` and `payload`, and its
// previous-length field names a packet of 160 bytes before it.
void ExpectPacketAfter160Bytes(CPSFile& r, uint16_t slot, uint32_t index, uint32_t msOfDay,
                               const std::vector<uint8_t>& payload) {
    SCOPED_TRACE("packet " + std::to_string(index) + " of slot " + std::to_string(slot));
    std::vector<uint8_t> buffer;
    _PSFILE_PACKET p;
    ASSERT_EQ(0, ReadWithData(r, slot, index, buffer, p));
    EXPECT_EQ(msOfDay, p.msOfDay);
    EXPECT_EQ(payload, std::vector<uint8_t>(p.payload, p.payload + p.payloadSize));
    EXPECT_EQ(0xA0, buffer[kPktPrevLength + 2]);
}

// Writes into the scratch directory under a file-size limit that each test sets and lifts.
class PSFileWriterFailure : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(disk.Saved()); }

    TempDir dir;
    kivtest::FileSizeLimit disk;
};

}  // namespace

TEST_F(PSFileWriterFailure, OpenThatCannotWriteTheHeadersLeavesNoFiles) {
    // The index header fails, then the media file's stream map (1 978 bytes with its headers).
    for (const rlim_t size : {rlim_t{100}, rlim_t{1500}}) {
        const std::string media = dir / ("headers" + std::to_string(size) + ".ps");
        CPSFile f;
        ASSERT_EQ(0, disk.Limit(size));
        const int32_t rc = OpenForWriting(f, media);
        ASSERT_EQ(0, disk.Lift());
        EXPECT_NE(PSFILE_OK, rc) << size;
        EXPECT_FALSE(f.IsOpen()) << size;
        struct stat st;
        EXPECT_NE(0, ::stat(media.c_str(), &st)) << size;
        EXPECT_NE(0, ::stat((media + "i").c_str(), &st)) << size;
    }
}

TEST_F(PSFileWriterFailure, FailedMediaWriteIsTakenBackFromBothFiles) {
    // A short write (here: the file size limit) must not leave a half packet that shifts every
    // later packet off its 32-byte grid, nor an index entry for it.
    const std::string media = dir / "full.ps";
    const auto small = Payload(100, 1);
    const auto large = Payload(5000, 2);
    {
        CPSFile f;
        ASSERT_EQ(0, OpenForWriting(f, media));
        ASSERT_EQ(0, f.Write(Frame(0, 0, small)));
        ASSERT_EQ(0, f.Write(Frame(16, 10, small)));
        // Room for part of the large packet only.
        ASSERT_EQ(0, disk.Limit(kDataStart + 320 + 1000));
        const int32_t rc = f.Write(Frame(0, 40, large));
        ASSERT_EQ(0, disk.Lift());
        EXPECT_EQ(PSFILE_EWRITE, rc);
        EXPECT_EQ(1u, f.Count(0));
        EXPECT_EQ(2u, f.Count(PSFILE_ALL_SLOTS));
        ASSERT_EQ(0, f.Write(Frame(0, 80, small)));
    }
    EXPECT_EQ(kDataStart + 160 * 3, ReadAll(media).size());
    CPSFile r;
    ASSERT_EQ(0, r.Open(media.c_str()));
    ASSERT_EQ(3u, r.Count(PSFILE_ALL_SLOTS));
    ASSERT_EQ(2u, r.Count(0));
    ExpectPacketAfter160Bytes(r, 0, 1, 80, small);
    // The index stays consistent: the chain of slot 0 is entries 0 and 2.
    const auto idx = ReadAll(media + "i");
    EXPECT_EQ(2u, Le32At(idx, EntryOffset(0) + kEntNext.offset));
    EXPECT_EQ(0u, Le32At(idx, EntryOffset(2) + kEntPrev.offset));
}

TEST_F(PSFileWriterFailure, FailedIndexWriteUnlinksThePreviousEntryAgain) {
    // Two packets of one slot in a row: the link in the previous entry and the new entry go out
    // in one index write. When that write fails half way, the previous entry must end the
    // slot's chain again, on disk, and the next packet must link to it normally.
    const std::string media = dir / "index.ps";
    const auto payload = Payload(100, 3);
    const size_t entry1 = EntryOffset(1);
    {
        CPSFile f;
        ASSERT_EQ(0, OpenForWriting(f, media));
        ASSERT_EQ(0, f.Write(Frame(0, 0, payload)));
        ASSERT_EQ(0, f.Write(Frame(0, 40, payload)));
        // Entry 1 and half of entry 2 fit.
        ASSERT_EQ(0, disk.Limit(entry1 + PSFILE_ENTRY_SIZE + 16));
        const int32_t rc = f.Write(Frame(0, 80, payload));
        ASSERT_EQ(0, disk.Lift());
        EXPECT_EQ(PSFILE_EWRITE, rc);
        EXPECT_EQ(2u, f.Count(0));
        const auto idx = ReadAll(media + "i");
        ASSERT_GE(idx.size(), entry1 + PSFILE_ENTRY_SIZE);
        EXPECT_EQ(0xFFFFFFFFu,
                  Le32At(idx, entry1 + kEntNext.offset));      // entry 1 ends the chain again
        EXPECT_EQ(0u, Le32At(idx, entry1 + kEntPrev.offset));  // and still follows entry 0
        ASSERT_EQ(0, f.Write(Frame(0, 120, payload)));
    }
    EXPECT_EQ(kDataStart + 160 * 3, ReadAll(media).size());
    const auto idx = ReadAll(media + "i");
    EXPECT_EQ(3u, Le32At(idx, kHdrEntryCount.offset));
    EXPECT_EQ(2u, Le32At(idx, entry1 + kEntNext.offset));                      // entry 1 -> entry 2
    EXPECT_EQ(1u, Le32At(idx, entry1 + PSFILE_ENTRY_SIZE + kEntPrev.offset));  // entry 2 <- entry 1
    CPSFile r;
    ASSERT_EQ(0, r.Open(media.c_str()));
    ASSERT_EQ(3u, r.Count(0));
    std::vector<uint8_t> buffer;
    _PSFILE_PACKET p;
    ASSERT_EQ(0, ReadWithData(r, 0, 2, buffer, p));
    EXPECT_EQ(120u, p.msOfDay);
}

TEST(PSFileWriter, HeldBackPacketsGiveTheSameFiles) {
    // Packets held back and written about 1 MiB at a time must give the bytes of packets
    // written one by one: slots interleaved (links from one batch into the next), packets larger
    // than a batch, payloads built in the room NextPayload offers (with and without tags in
    // front of them), and reads and a header rewrite while packets are held.
    TempDir dir;
    auto sizeOf = [](uint32_t i) { return i % 17 == 8 ? size_t{3} << 19 : 20000 + i * 977; };
    uint8_t tags[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    auto write = [&](CPSFile& f, bool holding) {
        for (uint32_t i = 0; i < 60; ++i) {
            const uint16_t slot = i % 3 == 2 ? 16 : (i % 5 == 0 ? 1 : 0);
            const auto payload = Payload(sizeOf(i), i);
            _PSFILE_PACKET packet = Frame(slot, i * 40, payload, i % 10 == 0);
            if (i % 4 == 1) {
                uint8_t* room = f.NextPayload(static_cast<uint32_t>(payload.size()));
                ASSERT_EQ(holding, room != nullptr);
                if (room != nullptr) {
                    std::memcpy(room, payload.data(), payload.size());
                    packet.payload = room;
                }
            }
            if (i % 8 == 5) {
                packet.tags = tags;
                packet.tagBytes = sizeof(tags);
            }
            ASSERT_EQ(0, f.Write(packet)) << i;
            if (i == 30) {
                _PSFILE_ENTRY e;
                ASSERT_EQ(0, f.Entry(29, e, false));
                EXPECT_EQ(16, e.bytes[0]);  // entry 29 is a packet of slot 16
                ASSERT_EQ(0, f.Header());
            }
        }
    };
    const std::string direct = dir / "direct.ps";
    const std::string held = dir / "held.ps";
    {
        CPSFile f;
        ASSERT_EQ(0, OpenForWriting(f, direct));
        write(f, false);
    }
    {
        CPSFile f;
        ASSERT_EQ(0, OpenForWriting(f, held));
        f.HoldBackPackets();
        write(f, true);
        ASSERT_EQ(0, f.Flush());
    }
    const auto media = ReadAll(direct);
    EXPECT_GT(media.size(), size_t{4} << 20);
    EXPECT_TRUE(media == ReadAll(held));
    EXPECT_TRUE(ReadAll(direct + "i") == ReadAll(held + "i"));
    CPSFile r;
    ASSERT_EQ(0, r.Open(held.c_str()));
    ASSERT_EQ(60u, r.Count(PSFILE_ALL_SLOTS));
    std::vector<uint8_t> buffer;
    _PSFILE_PACKET p;
    ASSERT_EQ(0, ReadWithData(r, 16, 19, buffer, p));  // the last packet, slot 16
    EXPECT_EQ(59u * 40, p.msOfDay);
    EXPECT_TRUE(Payload(sizeOf(59), 59) ==
                std::vector<uint8_t>(p.payload, p.payload + p.payloadSize));
}

TEST(PSFileWriter, PayloadBuiltInPlaceSurvivesGrowingTheHeldBytes) {
    // A payload built in the room NextPayload offered, written with the largest tag area: the
    // packet no longer fits the room and the held bytes move to a larger block, payload too.
    TempDir dir;
    const auto payload = Payload((size_t{1} << 20) - 63, 5);  // fills the first block exactly
    uint8_t tags[87];
    for (size_t i = 0; i < sizeof(tags); ++i) tags[i] = static_cast<uint8_t>(i * 3 + 1);
    auto write = [&](const std::string& path, bool holding) {
        CPSFile f;
        ASSERT_EQ(0, OpenForWriting(f, path));
        _PSFILE_PACKET packet = Frame(0, 0, payload);
        packet.tags = tags;
        packet.tagBytes = sizeof(tags);
        if (holding) {
            f.HoldBackPackets();
            uint8_t* room = f.NextPayload(static_cast<uint32_t>(payload.size()));
            ASSERT_NE(nullptr, room);
            std::memcpy(room, payload.data(), payload.size());
            packet.payload = room;
        }
        ASSERT_EQ(0, f.Write(packet));
        ASSERT_EQ(0, f.Flush());
    };
    write(dir / "direct.ps", false);
    write(dir / "held.ps", true);
    EXPECT_TRUE(ReadAll((dir / "direct.ps")) == ReadAll((dir / "held.ps")));
    EXPECT_TRUE(ReadAll((dir / "direct.psi")) == ReadAll((dir / "held.psi")));
}

TEST(PSFileWriter, FailedFlushTakesBackEveryHeldPacket) {
    // Held packets of three slots fail to be written, in the media file (the disk fills up) or
    // in the index after the media and the links of earlier entries went out: all of them go,
    // from both files, and the recording goes on from the last packet that was stored.
    const auto small = Payload(100, 1);
    for (const bool indexFails : {false, true}) {
        SCOPED_TRACE(indexFails ? "index write fails" : "media write fails");
        TempDir dir;
        const std::string media = dir / "held.ps";
        auto channels = Channels();
        kivtest::FileSizeLimit disk;
        ASSERT_TRUE(disk.Saved());
        {
            CPSFile f;
            OpaqueIndex* index = nullptr;
            if (indexFails) {
                const int fd = ::open(media.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                ASSERT_GE(fd, 0);
                FILE* stream = OpenOpaqueIndex(media + "i", &index);
                ASSERT_NE(nullptr, stream);
                ASSERT_EQ(0, f.Open(fd, stream, FileHeader(), PSFILE_SLOTS, channels.data()));
            } else {
                ASSERT_EQ(0, OpenForWriting(f, media));
            }
            f.HoldBackPackets();
            ASSERT_EQ(0, f.Write(Frame(0, 0, small)));
            ASSERT_EQ(0, f.Write(Frame(16, 10, small)));
            ASSERT_EQ(0, f.Flush());
            ASSERT_EQ(0, f.Write(Frame(0, 40, small)));
            ASSERT_EQ(0, f.Write(Frame(1, 45, small)));
            ASSERT_EQ(0, f.Write(Frame(16, 50, small)));
            ASSERT_EQ(0, f.Write(Frame(0, 60, small)));
            uint64_t limit = 0;
            if (indexFails) {
                index->limit = EntryOffset(4) + 16;  // entries 2 and 3, half of entry 4
            } else {
                limit = kDataStart + 320 + 200;  // the first held packet, part of the second
            }
            ASSERT_EQ(0, disk.Limit(limit));
            const int32_t rc = f.Flush();
            ASSERT_EQ(0, disk.Lift());
            if (indexFails) index->limit = INT64_MAX;
            EXPECT_EQ(PSFILE_EWRITE, rc);
            EXPECT_EQ(2u, f.Count(PSFILE_ALL_SLOTS));
            EXPECT_EQ(1u, f.Count(0));
            EXPECT_EQ(0u, f.Count(1));
            EXPECT_EQ(kDataStart + 320, ReadAll(media).size());
            const auto idx = ReadAll(media + "i");
            ASSERT_GE(idx.size(), PSFILE_ENTRIES_START + 2 * PSFILE_ENTRY_SIZE);
            EXPECT_EQ(0xFFFFFFFFu,
                      Le32At(idx, EntryOffset(0) + kEntNext.offset));  // entry 0 ends slot 0 again
            EXPECT_EQ(0xFFFFFFFFu,
                      Le32At(idx, EntryOffset(1) + kEntNext.offset));  // entry 1 ends slot 16 again
            ASSERT_EQ(0, f.Write(Frame(0, 80, small)));
            ASSERT_EQ(0, f.Write(Frame(16, 90, small)));
            ASSERT_EQ(0, f.Flush());
        }
        EXPECT_EQ(kDataStart + 160 * 4, ReadAll(media).size());
        const auto idx = ReadAll(media + "i");
        EXPECT_EQ(4u, Le32At(idx, kHdrEntryCount.offset));
        EXPECT_EQ(2u, Le32At(idx, EntryOffset(0) + kEntNext.offset));  // slot 0: entry 0 -> entry 2
        EXPECT_EQ(3u,
                  Le32At(idx, EntryOffset(1) + kEntNext.offset));  // slot 16: entry 1 -> entry 3
        CPSFile r;
        ASSERT_EQ(0, r.Open(media.c_str()));
        ASSERT_EQ(4u, r.Count(PSFILE_ALL_SLOTS));
        ASSERT_EQ(0u, r.Count(1));
        ExpectPacketAfter160Bytes(r, 16, 1, 90, small);
    }
}

TEST(PSFileWriter, FinishWritesWhatCloseWritesAndReportsFailures) {
    // Finish leaves the same bytes as Close, and unlike Close tells when the last writes of the
    // recording failed: held packets, clip records. The files are closed in every case.
    auto channels = Channels();
    const auto payload = Payload(300, 5);
    auto write = [&](CPSFile& f) {
        f.HoldBackPackets();
        // More than a second between packets: every packet is a clip of its own.
        for (uint32_t i = 0; i < 6; ++i) {
            ASSERT_EQ(0, f.Write(Frame(i % 2 == 0 ? 0 : 16, i * 3000, payload)));
        }
    };
    TempDir dir;
    const std::string closed = dir / "closed.ps";
    const std::string finished = dir / "finished.ps";
    {
        CPSFile f;
        ASSERT_EQ(0, OpenForWriting(f, closed));
        write(f);
        EXPECT_EQ(0, f.Close());
    }
    {
        CPSFile f;
        ASSERT_EQ(0, OpenForWriting(f, finished));
        write(f);
        EXPECT_EQ(0, f.Finish());
        EXPECT_FALSE(f.IsOpen());
    }
    const auto index = ReadAll(finished + "i");
    ASSERT_GE(index.size(), 64u);
    EXPECT_EQ(6u, Le32At(index, 40));  // the clip records are there
    EXPECT_TRUE(ReadAll(closed) == ReadAll(finished));
    EXPECT_TRUE(ReadAll(closed + "i") == index);

    kivtest::FileSizeLimit disk;
    ASSERT_TRUE(disk.Saved());
    {
        SCOPED_TRACE("held packets cannot be written");
        CPSFile f;
        const std::string media = dir / "full.ps";
        ASSERT_EQ(0, OpenForWriting(f, media));
        write(f);
        ASSERT_EQ(0, disk.Limit(kDataStart + 320));  // the first packet, not the second
        const int32_t rc = f.Finish();
        ASSERT_EQ(0, disk.Lift());
        EXPECT_EQ(PSFILE_EWRITE, rc);
        EXPECT_FALSE(f.IsOpen());
    }
    for (const bool finish : {false, true}) {
        SCOPED_TRACE(finish ? "clip records cannot be written, Finish" : "the same, Close");
        const std::string media = dir / (finish ? "clips-finish.ps" : "clips-close.ps");
        const int fd = ::open(media.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        OpaqueIndex* state = nullptr;
        FILE* stream = OpenOpaqueIndex(media + "i", &state);
        ASSERT_NE(nullptr, stream);
        CPSFile f;
        ASSERT_EQ(0, f.Open(fd, stream, FileHeader(), PSFILE_SLOTS, channels.data()));
        write(f);
        ASSERT_EQ(0, f.Flush());
        state->limit = EntryOffset(6);  // the entries fit, the clip records after them do not
        EXPECT_EQ(finish ? PSFILE_EWRITE : PSFILE_OK, finish ? f.Finish() : f.Close());
        EXPECT_FALSE(f.IsOpen());
    }
    {
        CPSFile reader;
        ASSERT_EQ(0, reader.Open(finished.c_str()));
        EXPECT_EQ(PSFILE_EINVAL, reader.Finish());  // not a recording being written
        EXPECT_FALSE(reader.IsOpen());
        CPSFile unopened;
        EXPECT_EQ(PSFILE_EINVAL, unopened.Finish());
    }
}

TEST(PSFileWriter, SpaceReservedAheadIsGivenBackAtClose) {
    // Space reserved past the last packet never shows in the file's size, and Close frees it.
    TempDir dir;
    const std::string media = dir / "reserve.ps";
    const auto payload = Payload(4992, 4);  // 5024-byte packets, no padding
    struct stat st;
    bool reserved = false;
    {
        CPSFile f;
        ASSERT_EQ(0, OpenForWriting(f, media));
        for (uint32_t i = 0; i < 3; ++i) {
            ASSERT_EQ(0, f.Write(Frame(0, i * 40, payload)));
            ASSERT_EQ(0, ::stat(media.c_str(), &st));
            EXPECT_EQ(kDataStart + 5024 * (i + 1), st.st_size);
        }
        reserved = int64_t{st.st_blocks} * 512 >= (int64_t{8} << 20);
    }
    EXPECT_EQ(kDataStart + 5024 * 3, ReadAll(media).size());
    if (!reserved) GTEST_SKIP() << "this file system reserves no space ahead";
    ASSERT_EQ(0, ::stat(media.c_str(), &st));
    EXPECT_LT(int64_t{st.st_blocks} * 512, int64_t{1} << 20);
}

// A camera whose clock was never set reports dates before 2000. The 7-bit year field cannot
// hold them; the packet is still written (its video is kept) with the year wrapped into the
// field, and the date arithmetic stays well defined (this once shifted a negative number).
TEST(PSFileWriter, YearBefore2000WrapsIntoTheYearField) {
    TempDir dir;
    const std::string media = dir / "old.ps";
    const auto payload = Payload(10, 1);
    {
        CPSFile f;
        ASSERT_EQ(0, OpenForWriting(f, media, 2));
        _PSFILE_PACKET p = Frame(0, 1000, payload);
        p.year = 1999;
        p.month = 12;
        p.day = 31;
        ASSERT_EQ(0, f.Write(p));
    }
    const auto m = ReadAll(media);
    ASSERT_GE(m.size(), kDataStart + 32u);
    EXPECT_EQ((127u << 9) | (12u << 5) | 31u, Le16At(m, kDataStart + kPktDate));
}
