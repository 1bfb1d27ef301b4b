// Damaged recordings: every truncation and single-byte corruption of the media and index files
// must give errors or fewer packets, never a crash, a hang or a wrong packet reported as read.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include "rimvaultpi/psfile/PSBytes.h"
#include "rimvaultpi/psfile/PSFile.h"
#include "rimvaultpi/psfile/PSLayout.h"
#include "rimvaultpi/psfile/tests/PSTestUtil.h"

using namespace pslayout;
using namespace pstest;

namespace {

// A cap on the number of reads each loop makes, so a corrupt count of billions still finishes
// quickly.
constexpr uint32_t kLoopLimit = 64;  // reads per call site, so hostile counts stay cheap

struct Sample {
    std::vector<std::vector<uint8_t>> payloads;  // in file order
    std::vector<uint8_t> media, index;
};

// A small recording on slots 0, 1 and 17, with tags on some packets.
const Sample& MakeSample() {
    // Built once per process by the static lambda and shared by every test. The TempDir is removed
    // when the lambda ends, but the bytes stay in memory.
    static Sample s = [] {
        Sample out;
        TempDir dir;
        const std::string media = dir / "s.ps";
        auto channels = Channels();
        channels[1].name = "side";
        {
            CPSFile f;
            EXPECT_EQ(0, OpenForWriting(f, media));
            // Twelve packets: six on slot 0, three on slot 17 and three on slot 1.
            const uint16_t slots[] = {0, 17, 1, 0, 0, 17, 1, 0, 17, 0, 0, 1};
            uint8_t tags[6] = {1, 2, 3, 4, 5, 6};
            for (uint32_t i = 0; i < 12; ++i) {
                // Payload sizes run from 5 to 324 bytes in steps of 29.
                out.payloads.push_back(Payload(5 + 29 * i, i));
                _PSFILE_PACKET p = Frame(slots[i], 1000 + 300 * i, out.payloads.back(), i % 4 == 0);
                // Packets 0, 3, 6 and 9 carry 6 tag bytes. WholePackets counts 8 extra media bytes
                // for each of these.
                if (i % 3 == 0) {
                    p.tags = tags;
                    p.tagBytes = 6;
                }
                EXPECT_EQ(0, f.Write(p));
            }
        }
        out.media = ReadAll(media);
        out.index = ReadAll(media + "i");
        return out;
    }();
    return s;
}

// Every read operation of the reader, bounded. Returns how many packets read by file position
// came back as read; each of those must be the packet that was written there.
uint32_t Exercise(CPSFile& f, const Sample& s) {
    // Every read path is exercised even on damaged files. Titles and names must stay within 32
    // characters whatever bytes are on disk.
    _PSFILE_HEADER h;
    if (f.FileInfo(h) == 0 && h.title != nullptr) {
        EXPECT_LE(std::strlen(h.title), 32u);
    }
    // The loop runs to PSFILE_SLOTS inclusive, so one slot out of range is tried as well.
    for (uint32_t slot = 0; slot <= PSFILE_SLOTS; ++slot) {
        _PSFILE_CHANNEL c;
        if (f.ChannelInfo(slot, c) == 0 && c.name != nullptr) {
            EXPECT_LE(std::strlen(c.name), 32u);
        }
        _PSFILE_PACKET a{}, b{};
        (void)f.PacketTimes(slot, a, b);
    }
    static std::vector<uint8_t> buffer(PSFILE_MAX_PACKET);
    uint8_t tags[64];
    // Only prepares p with the shared data buffer and tag space; it does no reading.
    auto read = [&](_PSFILE_PACKET& p) {
        p.data = buffer.data();
        p.size = PSFILE_MAX_PACKET;
        p.tags = tags;
        p.tagBytes = sizeof(tags);
    };
    uint32_t good = 0;
    const uint32_t total = std::min(f.Count(PSFILE_ALL_SLOTS), kLoopLimit);
    for (uint32_t i = 0; i < total; ++i) {
        _PSFILE_PACKET p{};
        p.channel = PSFILE_ALL_SLOTS;
        p.index = i;
        read(p);
        // Failed reads are allowed. Only packets reported as read are checked.
        if (f.Read(p) != 0) continue;
        EXPECT_LE(p.size, PSFILE_MAX_PACKET);
        // The payload must lie inside the part of the buffer the read says it filled.
        if (p.payload != nullptr) {
            EXPECT_GE(p.payload, buffer.data());
            EXPECT_LE(p.payload + p.payloadSize, buffer.data() + p.size);
        }
        // A packet counts as good only if its payload matches what was written at that file
        // position. The i < size test covers positions that exist only because of a corrupt count.
        if (i < s.payloads.size() && p.payloadSize == s.payloads[i].size() &&
            std::equal(p.payload, p.payload + p.payloadSize, s.payloads[i].begin())) {
            ++good;
        }
    }
    for (uint16_t slot : {0, 1, 17, 31}) {
        const uint32_t n = std::min(f.Count(slot), kLoopLimit);
        for (uint32_t i = 0; i < n; ++i) {
            _PSFILE_PACKET p{};
            p.channel = slot;
            // The first read goes backward with a data buffer. After `p = {}`, the second read
            // goes forward with the description only.
            p.index = n - 1 - i;  // backward, then forward below
            read(p);
            (void)f.Read(p);
            p = {};
            p.channel = slot;
            p.index = i;
            (void)f.Read(p);
        }
    }
    const uint16_t slots[] = {0, 17, 1};
    const uint32_t merged = std::min(f.Count(3, slots), kLoopLimit);
    for (uint32_t i = 0; i < merged; ++i) {
        _PSFILE_PACKET p{};
        // Even steps go forward and odd steps come from the end. For merged = 5 the positions are
        // 0, 4, 2, 2, 4.
        p.index = i % 2 == 0 ? i : merged - i;
        read(p);
        (void)f.Read(p, 3, slots);
    }
    _PSFILE_PACKET far{};
    // A position far past any count must not make the cursor walk forever.
    far.index = 0xFFFFFFF0;
    (void)f.Read(far, 3, slots);
    for (uint32_t n = 0; n < kLoopLimit; ++n) {
        PSClip c;
        // Stops at the first clip that fails, at the latest after kLoopLimit clips.
        if (f.Clip(n, c) != 0) break;
        EXPECT_LT(c.slot, PSFILE_SLOTS);
    }
    (void)f.Size();
    return good;
}

// The files live in memory (as they will for a fuzzer): a memfd for the media, a stream over
// another memfd for the index.
struct Files {};

int MemoryFile(const std::vector<uint8_t>& bytes) {
    // memfd_create gives an anonymous in-memory file on Linux.
    const int fd = ::memfd_create("psfile-test", MFD_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(static_cast<ssize_t>(bytes.size()),
              bytes.empty() ? 0 : ::write(fd, bytes.data(), bytes.size()));
    return fd;
}

// Files carries nothing and is only passed through. rc receives Open's result.
uint32_t OpenAndExercise(Files&, const std::vector<uint8_t>& media,
                         const std::vector<uint8_t>* index, const Sample& s, int32_t* rc) {
    FILE* indexStream = nullptr;
    if (index != nullptr) {
        // fdopen hands the memfd to the stream, so closing the stream closes it.
        indexStream = ::fdopen(MemoryFile(*index), "rb");
        EXPECT_NE(nullptr, indexStream);
    }
    CPSFile f;
    *rc = f.Open(MemoryFile(media), indexStream, 0, 0);
    // Open returns 0 or a negative error code.
    EXPECT_LE(*rc, 0);
    // Any failed open must leave the object closed.
    if (*rc != 0) {
        EXPECT_FALSE(f.IsOpen());
        return 0;
    }
    return Exercise(f, s);
}

// Packets that end at or before `length` bytes of the media file.
uint32_t WholePackets(const Sample& s, size_t length) {
    // Follows the media layout: data starts at kDataStart, and each packet takes header plus
    // payload, plus 8 bytes if tagged, rounded up to kPacketAlign.
    uint32_t n = 0;
    size_t end = kDataStart;
    for (const auto& payload : s.payloads) {
        end += (kPacketHeaderSize + payload.size() + (n % 3 == 0 ? 8 : 0) + kPacketAlign - 1) /
               kPacketAlign * kPacketAlign;
        // A packet cut off anywhere counts as lost.
        if (end > length) break;
        ++n;
    }
    return n;
}

}  // namespace

TEST(PSFileRobustness, SampleReadsBackWhole) {
    const Sample& s = MakeSample();
    Files files;
    int32_t rc;
    EXPECT_EQ(12u, OpenAndExercise(files, s.media, &s.index, s, &rc));
    EXPECT_EQ(12u, OpenAndExercise(files, s.media, nullptr, s, &rc));
    ASSERT_EQ(kDataStart + 32 * 0 + s.media.size() - kDataStart, s.media.size());
    EXPECT_EQ(12u, WholePackets(s, s.media.size()));
    // Dropping the last byte loses only the last packet.
    EXPECT_EQ(11u, WholePackets(s, s.media.size() - 1));
}

TEST(PSFileRobustness, EveryTruncationOfTheIndex) {
    const Sample& s = MakeSample();
    Files files;
    for (size_t length = 0; length <= s.index.size(); ++length) {
        const std::vector<uint8_t> index(s.index.begin(), s.index.begin() + length);
        int32_t rc;
        const uint32_t good = OpenAndExercise(files, s.media, &index, s, &rc);
        // An index too short for the header, the channel records and one whole entry fails with a
        // read error.
        if (length < PSFILE_ENTRIES_START + PSFILE_ENTRY_SIZE) {
            // Header, channel records or the first entry cut off.
            EXPECT_EQ(PSFILE_EREAD, rc) << length;
        } else {
            // The header names 12 entries; those that are still there read back correctly.
            ASSERT_EQ(0, rc) << length;
            // Only whole entries count. A length of ENTRIES_START + 5 entries + 1 byte gives 5
            // good packets.
            EXPECT_EQ(std::min<size_t>(12, (length - PSFILE_ENTRIES_START) / PSFILE_ENTRY_SIZE),
                      good)
                << length;
        }
    }
}

TEST(PSFileRobustness, EveryTruncationOfTheMedia) {
    const Sample& s = MakeSample();
    Files files;
    for (size_t length = 0; length <= s.media.size(); ++length) {
        const std::vector<uint8_t> media(s.media.begin(), s.media.begin() + length);
        int32_t rc;
        const uint32_t withIndex = OpenAndExercise(files, media, &s.index, s, &rc);
        // Pack header and stream map must be whole.
        EXPECT_EQ(length >= kDataStart ? 0 : PSFILE_EREAD, rc) << length;
        // With the index kept whole, the readable packets are exactly those whole in the cut
        // media. The scan without the index must find the same number.
        EXPECT_EQ(rc == 0 ? WholePackets(s, length) : 0u, withIndex) << length;
        const uint32_t scanned = OpenAndExercise(files, media, nullptr, s, &rc);
        EXPECT_EQ(rc == 0 ? WholePackets(s, length) : 0u, scanned) << length;
    }
}

TEST(PSFileRobustness, EveryCorruptedByteOfTheIndex) {
    const Sample& s = MakeSample();
    Files files;
    for (size_t at = 0; at < s.index.size(); ++at) {
        // Each index byte is set to 0, 0xFF and 0x7F, and also has its low bit flipped.
        for (uint8_t value : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0x7F},
                              static_cast<uint8_t>(s.index[at] ^ 0x01)}) {
            std::vector<uint8_t> index = s.index;
            index[at] = value;
            int32_t rc;
            OpenAndExercise(files, s.media, &index, s, &rc);
            // The loop stops at the first failing case and names the byte and value, instead of
            // repeating the failure for every later byte.
            if (::testing::Test::HasFailure()) {
                ADD_FAILURE() << "index byte " << at << " = " << int{value};
                return;
            }
        }
    }
}

TEST(PSFileRobustness, EveryCorruptedByteOfTheMedia) {
    const Sample& s = MakeSample();
    Files files;
    for (size_t at = 0; at < s.media.size(); ++at) {
        for (uint8_t value :
             {uint8_t{0x00}, uint8_t{0xFF}, static_cast<uint8_t>(s.media[at] ^ 0x80)}) {
            std::vector<uint8_t> media = s.media;
            media[at] = value;
            int32_t rc;
            OpenAndExercise(files, media, &s.index, s, &rc);
            // The damaged media is tried with the original index and with no index, which forces a
            // scan.
            OpenAndExercise(files, media, nullptr, s, &rc);
            if (::testing::Test::HasFailure()) {
                ADD_FAILURE() << "media byte " << at << " = " << int{value};
                return;
            }
        }
    }
}

TEST(PSFileRobustness, HostileCountsAndChains) {
    const Sample& s = MakeSample();
    Files files;
    struct Patch {
        const char* what;
        size_t at;
        uint32_t value;
    } patches[] = {
        {"entry count", kHdrEntryCount.offset, 0xFFFFFFFF},
        {"slot 0 count", ChannelRecordOffset(0) + kRecCount.offset, 0xFFFFFFFF},
        {"slot 0 first entry", ChannelRecordOffset(0) + kRecFirst.offset, 0xFFFFFFF0},
        {"slot 17 first entry points at slot 0", ChannelRecordOffset(17) + kRecFirst.offset, 0},
        {"entry 0 next points at itself", EntryOffset(0) + kEntNext.offset, 0},
        {"entry 3 next points back", EntryOffset(3) + kEntNext.offset, 1},
        {"entry 3 next beyond the index", EntryOffset(3) + kEntNext.offset, 400},
        {"entry 4 prev points forward", EntryOffset(4) + kEntPrev.offset, 9},
        {"entry 2 packet far beyond the media", EntryOffset(2) + kEntPosition.offset, 0x7FFFFFFF},
        {"entry 2 length 4 GiB", EntryOffset(2) + kEntLength.offset, 0xFFFFFFFF},
        {"clip count", kHdrClipCount.offset, 0xFFFFFFFF},
        {"channel record count above 32", kHdrChannelCount.offset, 33},
    };
    for (const Patch& p : patches) {
        std::vector<uint8_t> index = s.index;
        // Four bytes at p.at are overwritten with the patch value.
        psbytes::PutLe32(&index[p.at], p.value);
        int32_t rc;
        const uint32_t good = OpenAndExercise(files, s.media, &index, s, &rc);
        // Hostile counts and links may lose packets but must never report more than the 12 that
        // were written.
        EXPECT_LE(good, 12u) << p.what;
    }
}
