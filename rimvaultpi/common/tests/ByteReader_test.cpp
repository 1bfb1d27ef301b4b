/*
 * Tests the bounded reader, the byte codec and the decimal digit reader. ReadRecord reads one
 * record of every width and is shared by two tests: one checks each value, and one feeds it every
 * truncation of the record to show that a short input fails without reading past its end. Further
 * tests check that failed reads leave the position and outputs untouched, that huge or wrapping
 * counts are refused, that exact counts and zero counts are accepted, that sub-readers, views and
 * peeks behave as stated, and that null or empty input reads nothing. The digit reader is checked
 * against a table of texts and every prefix of one number.
 */
#include "rimvaultpi/common/ByteReader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "rimvaultpi/common/ByteCodec.h"
#include "rimvaultpi/common/DecimalDigits.h"

namespace {

using kiv::ByteReader;

// One record of every width, each field's bytes apart from the others so that a read of the
// wrong width or order shows.
const std::vector<uint8_t> kRecord = {
    0xA5,                                            // u8          0xA5
    0x12, 0x34,                                      // be16        0x1234
    0x12, 0x34,                                      // le16        0x3412
    0xAB, 0xCD, 0xEF,                                // be24        0xABCDEF
    0xAB, 0xCD, 0xEF,                                // le24        0xEFCDAB
    0x89, 0xAB, 0xCD, 0xEF,                          // be32        0x89ABCDEF
    0x89, 0xAB, 0xCD, 0xEF,                          // le32        0xEFCDAB89
    0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,  // be64        0x0123456789ABCDEF
    0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,  // le64        0xEFCDAB8967452301
    0x0A, 0x0B, 0x0C,                                // three bytes copied
    0x7E, 0x7F,                                      // two bytes skipped
};

// Reads kRecord from `r`; false at the first read that does not fit.
bool ReadRecord(ByteReader& r, bool check_values) {
    // Every output starts at 0, so a truncated run that stops part-way never reads an unset value.
    uint8_t u8 = 0;
    uint16_t be16 = 0, le16 = 0;
    uint32_t be24 = 0, le24 = 0, be32 = 0, le32 = 0;
    uint64_t be64 = 0, le64 = 0;
    uint8_t bytes[3] = {};
    // The || chain stops at the first read that fails, so no read after it runs and the reader
    // stays where the last successful read left it.
    if (!r.ReadU8(u8) || !r.ReadBe16(be16) || !r.ReadLe16(le16) || !r.ReadBe24(be24) ||
        !r.ReadLe24(le24) || !r.ReadBe32(be32) || !r.ReadLe32(le32) || !r.ReadBe64(be64) ||
        !r.ReadLe64(le64) || !r.ReadBytes(3, bytes) || !r.Skip(2)) {
        return false;
    }
    // The truncation test passes false, because there only success or failure matters.
    if (check_values) {
        EXPECT_EQ(u8, 0xA5u);
        EXPECT_EQ(be16, 0x1234u);
        EXPECT_EQ(le16, 0x3412u);
        EXPECT_EQ(be24, 0xABCDEFu);
        EXPECT_EQ(le24, 0xEFCDABu);
        EXPECT_EQ(be32, 0x89ABCDEFu);
        EXPECT_EQ(le32, 0xEFCDAB89u);
        EXPECT_EQ(be64, 0x0123456789ABCDEFull);
        EXPECT_EQ(le64, 0xEFCDAB8967452301ull);
        EXPECT_EQ(bytes[0], 0x0A);
        EXPECT_EQ(bytes[1], 0x0B);
        EXPECT_EQ(bytes[2], 0x0C);
    }
    return true;
}

// The record is 40 bytes long (1+2+2+3+3+4+4+8+8+3+2), so reading all of it leaves nothing, and
// one more byte is refused.
TEST(ByteReader, ReadsEveryWidthInBothOrders) {
    ByteReader r(kRecord.data(), kRecord.size());
    ASSERT_TRUE(ReadRecord(r, true));
    EXPECT_EQ(r.Position(), kRecord.size());
    EXPECT_EQ(r.Remaining(), 0u);
    uint8_t more = 0;
    EXPECT_FALSE(r.ReadU8(more));
}

// Each cut from 0 to 39 is shorter than the record, so every run must fail. For cut 5, the u8,
// be16 and le16 reads end at 5, and be24 fails there, which keeps Position at most cut. Position
// plus Remaining equal to cut shows that the size was not changed either.
TEST(ByteReader, EveryTruncationFailsWithoutReadingPastTheEnd) {
    for (size_t cut = 0; cut < kRecord.size(); ++cut) {
        // A copy of exactly `cut` bytes, so that a read past it is seen by the sanitizers.
        const std::vector<uint8_t> head(kRecord.begin(), kRecord.begin() + cut);
        ByteReader r(head.data(), head.size());
        EXPECT_FALSE(ReadRecord(r, false)) << "cut at " << cut;
        EXPECT_LE(r.Position(), cut);
        EXPECT_EQ(r.Position() + r.Remaining(), cut);
    }
}

// With only 3 bytes, the 4- and 8-byte reads fail, and Get assigns only after its check, so the
// sentinels stay. The 24-bit read then starts at position 0, which proves that nothing was
// consumed.
TEST(ByteReader, AFailedReadLeavesThePositionAlone) {
    const uint8_t b[3] = {1, 2, 3};
    ByteReader r(b, sizeof b);
    uint32_t v32 = 0xDEAD;
    uint64_t v64 = 0xBEEF;
    EXPECT_FALSE(r.ReadBe32(v32));
    EXPECT_FALSE(r.ReadLe32(v32));
    EXPECT_FALSE(r.ReadBe64(v64));
    EXPECT_EQ(v32, 0xDEADu);
    EXPECT_EQ(v64, 0xBEEFu);
    EXPECT_EQ(r.Position(), 0u);
    uint32_t v24 = 0;
    EXPECT_TRUE(r.ReadBe24(v24));
    EXPECT_EQ(v24, 0x010203u);
}

// An 8-byte buffer is tried at every position from 0 to 8. Checked as count <= size - pos,
// UINT64_MAX at position 1 is compared with 7 and refused, where a sum pos + count would wrap to 0
// and pass. 0x100000008, truncated to 32 bits, would be 8 and would fit at position 0.
TEST(ByteReader, HostileCountsAreRefused) {
    const uint8_t b[8] = {};
    // Counts near every limit: none may wrap around into a small one.
    const uint64_t counts[] = {9,           16,          0x7FFFFFFF,         0x80000000,
                               0xFFFFFFFF,  0x100000000, 0x100000008,        UINT64_MAX / 2,
                               UINT64_MAX - 7, UINT64_MAX - 1, UINT64_MAX};
    for (const uint64_t count : counts) {
        for (size_t at = 0; at <= sizeof b; ++at) {
            ByteReader r(b, sizeof b);
            // Position 8 leaves nothing, so even the smallest count, 9, must fail there.
            ASSERT_TRUE(r.Skip(at));
            uint8_t out[8];
            const uint8_t* view = nullptr;
            ByteReader sub;
            EXPECT_FALSE(r.Skip(count)) << count << " at " << at;
            EXPECT_FALSE(r.ReadBytes(count, out)) << count << " at " << at;
            EXPECT_FALSE(r.View(count, view)) << count << " at " << at;
            EXPECT_FALSE(r.Sub(count, sub)) << count << " at " << at;
            // All four calls must fail before they move anything.
            EXPECT_EQ(r.Position(), at);
        }
    }
}

// A count that reaches exactly the end is accepted from every position, and zero-byte operations
// still succeed at the end.
TEST(ByteReader, ExactCountsAtTheEndAreAccepted) {
    const uint8_t b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (size_t at = 0; at <= sizeof b; ++at) {
        ByteReader r(b, sizeof b);
        ASSERT_TRUE(r.Skip(at));
        EXPECT_TRUE(r.Skip(sizeof b - at));
        EXPECT_EQ(r.Remaining(), 0u);
        EXPECT_TRUE(r.Skip(0));
        uint8_t none[1];
        // A zero count copies nothing, so the one-byte buffer is never written.
        EXPECT_TRUE(r.ReadBytes(0, none));
    }
}

// The be16 prefix 2 makes Sub take bytes 2 and 3. The parent moves to 4 and keeps 0xCC, which the
// part cannot reach.
TEST(ByteReader, SubReaderSeesOnlyItsBytesAndTheyAreConsumedFromTheParent) {
    const uint8_t b[] = {
        0x00, 0x02,  // be16 length of the part: 2
        0xAA, 0xBB,  // the part
        0xCC,        // after the part
    };
    ByteReader r(b, sizeof b);
    uint16_t length = 0;
    ASSERT_TRUE(r.ReadBe16(length));
    ByteReader part;
    ASSERT_TRUE(r.Sub(length, part));
    EXPECT_EQ(r.Position(), 4u);
    EXPECT_EQ(part.Size(), 2u);
    uint16_t v = 0;
    EXPECT_TRUE(part.ReadBe16(v));
    EXPECT_EQ(v, 0xAABBu);
    uint8_t next = 0;
    EXPECT_FALSE(part.ReadU8(next));  // 0xCC belongs to the parent
    EXPECT_TRUE(r.ReadU8(next));
    EXPECT_EQ(next, 0xCCu);

    // A part longer than what is left is refused, and nothing is consumed.
    ByteReader r2(b, sizeof b);
    ASSERT_TRUE(r2.Skip(2));
    // At position 2 only 3 bytes remain, so a part of 4 is refused.
    EXPECT_FALSE(r2.Sub(4, part));
    EXPECT_EQ(r2.Position(), 2u);
}

// Peek does not move. View hands back a pointer into the buffer itself (p == b) rather than a
// copy. Once all 3 bytes are consumed, Peek fails.
TEST(ByteReader, ViewAndPeek) {
    const uint8_t b[] = {0x10, 0x20, 0x30};
    ByteReader r(b, sizeof b);
    uint8_t first = 0;
    ASSERT_TRUE(r.Peek(first));
    EXPECT_EQ(first, 0x10u);
    EXPECT_EQ(r.Position(), 0u);
    const uint8_t* p = nullptr;
    ASSERT_TRUE(r.View(2, p));
    EXPECT_EQ(p, b);
    EXPECT_EQ(r.Position(), 2u);
    ASSERT_TRUE(r.Skip(1));
    EXPECT_FALSE(r.Peek(first));
}

TEST(ByteReader, EmptyAndNullInputs) {
    ByteReader none;
    // The constructor sets the size to 0 when data is null, whatever size was passed, so 100 is
    // ignored. Skip(0) still passes because 0 <= 0.
    ByteReader null_with_size(nullptr, 100);
    for (ByteReader* r : {&none, &null_with_size}) {
        uint8_t v = 0;
        EXPECT_EQ(r->Remaining(), 0u);
        EXPECT_FALSE(r->ReadU8(v));
        EXPECT_FALSE(r->Skip(1));
        EXPECT_TRUE(r->Skip(0));
    }
}

// Checking b[0] (and b[7]) as well as the value read back shows the byte order itself; a mirrored
// pair of codecs would also round-trip.
TEST(ByteCodec, PutThenGetGivesTheValueBackInTheStatedOrder) {
    uint8_t b[8];
    kiv::PutBe16(b, 0x1234);
    EXPECT_EQ(b[0], 0x12);
    EXPECT_EQ(kiv::Be16(b), 0x1234u);
    kiv::PutLe16(b, 0x1234);
    EXPECT_EQ(b[0], 0x34);
    EXPECT_EQ(kiv::Le16(b), 0x1234u);
    kiv::PutBe24(b, 0xABCDEF);
    EXPECT_EQ(b[0], 0xAB);
    EXPECT_EQ(kiv::Be24(b), 0xABCDEFu);
    kiv::PutLe24(b, 0xABCDEF);
    EXPECT_EQ(b[0], 0xEF);
    EXPECT_EQ(kiv::Le24(b), 0xABCDEFu);
    kiv::PutBe32(b, 0x89ABCDEF);
    EXPECT_EQ(b[0], 0x89);
    EXPECT_EQ(kiv::Be32(b), 0x89ABCDEFu);
    kiv::PutLe32(b, 0x89ABCDEF);
    EXPECT_EQ(b[0], 0xEF);
    EXPECT_EQ(kiv::Le32(b), 0x89ABCDEFu);
    kiv::PutBe64(b, 0x0123456789ABCDEFull);
    EXPECT_EQ(b[0], 0x01);
    EXPECT_EQ(b[7], 0xEF);
    EXPECT_EQ(kiv::Be64(b), 0x0123456789ABCDEFull);
    kiv::PutLe64(b, 0x0123456789ABCDEFull);
    EXPECT_EQ(b[0], 0xEF);
    EXPECT_EQ(b[7], 0x01);
    EXPECT_EQ(kiv::Le64(b), 0x0123456789ABCDEFull);
}

}  // namespace

namespace {

// On failure the reader stands somewhere inside the run, so the value and the stop position are
// checked only for cases that succeed.
TEST(DecimalDigits, TableOfTexts) {
    struct Case {
        const char* text;
        size_t max_digits;
        uint64_t limit;
        bool ok;
        uint64_t value;   // when ok
        size_t stopped;   // where the reader stands when ok
    };
    // "101" with limit 100 fails at its last digit: the value is 10, d is 1, and 10 > (100 - 1) /
    // 10 = 9. The twenty-digit text one above UINT64_MAX fails the same way, because
    // 1844674407370955161 > (UINT64_MAX - 6) / 10 = 1844674407370955160.
    const Case cases[] = {
        {"0", 10, 100, true, 0, 1},
        {"7", 10, 100, true, 7, 1},
        {"100", 10, 100, true, 100, 3},
        {"101", 10, 100, false, 0, 0},             // one past the limit
        {"12ab", 10, 100, true, 12, 2},            // stops before the first non-digit
        {"12 ", 10, 100, true, 12, 2},
        {"", 10, 100, false, 0, 0},                // no digit
        {"-1", 10, 100, false, 0, 0},              // no sign here
        {"+1", 10, 100, false, 0, 0},
        {" 1", 10, 100, false, 0, 0},
        {"x1", 10, 100, false, 0, 0},
        {"0000000001", 10, 100, true, 1, 10},      // ten digits, leading zeros count
        {"00000000001", 10, 100, false, 0, 0},     // eleven
        {"4294967295", 10, 0xFFFFFFFF, true, 0xFFFFFFFF, 10},
        {"4294967296", 10, 0xFFFFFFFF, false, 0, 0},
        {"18446744073709551615", 40, UINT64_MAX, true, UINT64_MAX, 20},
        {"18446744073709551616", 40, UINT64_MAX, false, 0, 0},  // would wrap around
        {"99999999999999999999999", 40, UINT64_MAX, false, 0, 0},
        {"5", 10, 4, false, 0, 0},                 // a single digit above the limit
        {"0", 10, 0, true, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // strlen leaves out the terminator, so "" gives an empty reader and no case can read its
        // NUL.
        kiv::ByteReader r(reinterpret_cast<const uint8_t*>(c.text), std::strlen(c.text));
        // ReadDecimalDigits sets the value to 0 itself, so 12345 shows that every successful case
        // overwrote it.
        uint64_t value = 12345;
        EXPECT_EQ(kiv::ReadDecimalDigits(r, c.max_digits, c.limit, value), c.ok);
        if (c.ok) {
            EXPECT_EQ(value, c.value);
            EXPECT_EQ(r.Position(), c.stopped);
        }
    }
}

// Every prefix of "4294967295" has at most 10 digits and stays within the limit, so each succeeds
// with std::stoull's value, except the empty one, which has no digit.
TEST(DecimalDigits, EveryTruncationReadsItsPrefix) {
    const std::string text = "4294967295";
    for (size_t cut = 0; cut <= text.size(); ++cut) {
        const std::string head = text.substr(0, cut);
        kiv::ByteReader r(reinterpret_cast<const uint8_t*>(head.data()), head.size());
        uint64_t value = 0;
        EXPECT_EQ(kiv::ReadDecimalDigits(r, 10, 0xFFFFFFFF, value), cut > 0) << cut;
        if (cut > 0) {
            EXPECT_EQ(value, std::stoull(head)) << cut;
        }
        EXPECT_LE(r.Position(), cut);
    }
}

}  // namespace
