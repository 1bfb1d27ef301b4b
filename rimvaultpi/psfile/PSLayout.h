// Where every field of a PS recording lies: the media file's head (pack header and stream map),
// the 32-byte header of each packet, and the index file's header, channel records, entries and
// clip records. Shared by the reader and writer, their tests, the fuzzers and the psfile tool,
// so that no offset is written down twice.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rimvaultpi/common/ByteReader.h"
#include "rimvaultpi/psfile/PSBytes.h"
#include "rimvaultpi/psfile/PSFile.h"

namespace pslayout {

// Slots below this number carry video, the others audio.
constexpr uint32_t kVideoSlots = 16;

// ---- Video codecs ----

// A video channel's codec value (4 bits, in its channel record and in every packet's codec byte).
constexpr uint8_t kCodecH264 = 0;
constexpr uint8_t kCodecH265 = 5;
// Stream type of an H.265 channel's stream map entry.
constexpr uint8_t kStreamTypeH265 = 0x24;
// The name of a video channel's codec value; nullptr for a value without one.
inline const char* VideoCodecName(uint8_t codec) {
    switch (codec & 0x0F) {
        case kCodecH264:
            return "H.264";
        case kCodecH265:
            return "H.265";
        default:
            return nullptr;
    }
}

// ---- Media file ----

// The pack header that starts every media file CPSFile writes.
inline constexpr uint8_t kPackHeader[PSFILE_PACK_HEADER_SIZE] = {
    0x00, 0x00, 0x01, 0xBA, 0x44, 0x00, 0x04, 0x00, 0x04, 0x01, 0x00, 0x00, 0x03, 0xFA, 0xFF, 0xFF};
// Offset of the stream map in the media file, and of the first packet after it.
constexpr uint32_t kStreamMapStart = PSFILE_PACK_HEADER_SIZE;
constexpr uint32_t kDataStart = PSFILE_PACK_HEADER_SIZE + PSFILE_STREAM_MAP_SIZE;  // 1978

// Stream map, offsets from its start. Two-byte lengths are big-endian, info words little-endian.
enum : uint32_t {
    kMapStreamId = 3,     // 0xBC after the start code
    kMapLength = 4,       // bytes that follow this field
    kMapInfoLength = 8,   // bytes of the file description that follow this field
    kMapPacketAttr = 18,  // then infoByte1-3
    kMapInfoWords = 22,   // infoWord0-3
    kMapTitle = 38,       // kMapTextSize bytes, NUL-padded
    kMapMarker = 70,      // 0x02
    kMapExtFlag = 71,
    kMapEntriesLength = 104,  // bytes of the channel entries that follow this field
    kMapEntries = 106,        // the first of PSFILE_SLOTS channel entries
};
constexpr uint32_t kMapTextSize = 32;  // title and channel names
constexpr uint32_t kMapEntrySize = 58;
// Fields of a channel entry of the stream map.
enum : uint32_t {
    kMapEntType = 0,
    kMapEntId = 1,
    kMapEntLength = 2,      // bytes that follow this field
    kMapEntWidth = 4,       // video: width / 16, height / 16; audio: parameter (two bytes)
    kMapEntSampleRate = 6,  // audio: rate, bit 3 of the second byte the audio flag
    kMapEntInfo6 = 8,       // then info7
    kMapEntInfoWords = 10,  // infoWord0-3
    kMapEntName = 26,       // kMapTextSize bytes, NUL-padded
};

// Packets start on a grid of this many bytes from the data start and are multiples of it long.
constexpr uint32_t kPacketAlign = 32;
constexpr uint32_t kPacketHeaderSize = 32;
// Fields of a packet header.
enum : uint32_t {
    kPktStreamId = 3,
    kPktPesLength = 4,     // big-endian, the packet length less 6 (low 16 bits)
    kPktHeaderLength = 8,  // PES header data length: 23 + the tag area
    kPktPts = 9,           // 5-byte time stamps
    kPktDts = 14,
    kPktExtLength = 20,   // 0x80 | (11 + the tag area)
    kPktPrevLength = 21,  // length code of the packet before
    kPktLength = 24,      // length code of this packet
    kPktType = 27,        // frame type (bits 0-1) and flags (bits 5-7)
    kPktCodec = 28,       // codec (bits 0-3) and packet attribute (bits 4-5)
    kPktPadding = 29,     // 0xC0 | padding bytes at the end of the packet
    kPktDate = 30,        // little-endian packed date
    kPktTags = 32,        // tag items, 4 bytes each, then the payload
};

// ---- Index file ----

// A little-endian field of an index record, typed by its width.
template <typename T>
struct Field {
    uint32_t offset;
};

inline bool ReadField(kiv::ByteReader& r, uint8_t& v) { return r.ReadU8(v); }
inline bool ReadField(kiv::ByteReader& r, uint16_t& v) { return r.ReadLe16(v); }
inline bool ReadField(kiv::ByteReader& r, uint32_t& v) { return r.ReadLe32(v); }

// Field `f` of a record read from an index file (or made by the writer), decoded through a
// bounded reader over exactly the record's bytes: the record's size comes with it, so no field
// is ever read from beyond it (a field that did not fit would read as zero).
template <typename T, size_t N>
T Get(const uint8_t (&record)[N], Field<T> f) {
    kiv::ByteReader r(record, N);
    T v = 0;
    if (!r.Skip(f.offset) || !ReadField(r, v)) return 0;
    return v;
}
inline void Put(uint8_t* record, Field<uint8_t> f, uint8_t v) { record[f.offset] = v; }
inline void Put(uint8_t* record, Field<uint16_t> f, uint16_t v) {
    psbytes::PutLe16(record + f.offset, v);
}
inline void Put(uint8_t* record, Field<uint32_t> f, uint32_t v) {
    psbytes::PutLe32(record + f.offset, v);
}

// "No entry" in the chain fields and the channel records.
constexpr uint32_t kNone = 0xFFFFFFFF;

// Index header.
constexpr Field<uint32_t> kHdrFormat{0};  // nonzero
constexpr Field<uint32_t> kHdrHeaderSize{4};
constexpr Field<uint32_t> kHdrChannelSize{8};
constexpr Field<uint32_t> kHdrEntrySize{12};
constexpr Field<uint32_t> kHdrChannelCount{16};
constexpr Field<uint32_t> kHdrEntryCount{20};
constexpr Field<uint16_t> kHdrFirstDate{24};
constexpr Field<uint16_t> kHdrLastDate{26};
constexpr Field<uint32_t> kHdrFirstTime{28};
constexpr Field<uint32_t> kHdrLastTime{32};
constexpr Field<uint32_t> kHdrClipSize{36};
constexpr Field<uint32_t> kHdrClipCount{40};

// Channel record, one per slot after the header.
constexpr Field<uint32_t> kRecCount{0};
constexpr Field<uint32_t> kRecFirst{4};
constexpr Field<uint32_t> kRecLast{8};
constexpr Field<uint16_t> kRecFirstDate{12};
constexpr Field<uint16_t> kRecLastDate{14};
constexpr Field<uint32_t> kRecFirstTime{16};
constexpr Field<uint32_t> kRecLastTime{20};
constexpr Field<uint8_t> kRecCodec{24};
constexpr Field<uint8_t> kRecFlags{25};
constexpr Field<uint8_t> kRecAttr{26};

// Entry, one per packet after the channel records.
constexpr Field<uint8_t> kEntSlot{0};
constexpr Field<uint8_t> kEntType{2};     // the packet's kPktType byte
constexpr Field<uint8_t> kEntCodec{3};    // the packet's kPktCodec byte
constexpr Field<uint16_t> kEntLength{4};  // length / 32, low 16 bits
constexpr Field<uint16_t> kEntDate{6};
constexpr Field<uint32_t> kEntTime{8};        // milliseconds of the day
constexpr Field<uint32_t> kEntPosition{12};   // (media offset - data start) / 32
constexpr Field<uint32_t> kEntPrev{16};       // previous entry of the slot, or kNone
constexpr Field<uint32_t> kEntNext{20};       // next entry of the slot, or kNone
constexpr Field<uint16_t> kEntGop{24};        // frames since the slot's last key frame
constexpr Field<uint8_t> kEntLengthHigh{26};  // length / 2^21

// Clip record, one per clip after the entries.
constexpr Field<uint8_t> kClipSlot{0};
constexpr Field<uint8_t> kClipFlags{1};
constexpr Field<uint16_t> kClipZero{2};  // always zero
constexpr Field<uint16_t> kClipFirstDate{4};
constexpr Field<uint16_t> kClipLastDate{6};
constexpr Field<uint32_t> kClipFirstTime{8};
constexpr Field<uint32_t> kClipLastTime{12};

// Offset of entry `number` in an index file.
constexpr int64_t EntryOffset(uint32_t number) {
    return PSFILE_ENTRIES_START + int64_t{number} * PSFILE_ENTRY_SIZE;
}
// Offset of channel record `slot` in an index file.
constexpr uint32_t ChannelRecordOffset(uint32_t slot) {
    return PSFILE_INDEX_HEADER_SIZE + slot * PSFILE_CHANNEL_RECORD_SIZE;
}

// The packet length an entry gives, split over two fields.
inline uint32_t EntryLength(const _PSFILE_ENTRY& e) {
    return (uint32_t{Get(e.bytes, kEntLength)} << 5) |
           (uint32_t{Get(e.bytes, kEntLengthHigh)} << 21);
}
// REQUIRES: `length` is a multiple of 32 below PSFILE_MAX_PACKET.
inline void PutEntryLength(_PSFILE_ENTRY& e, uint32_t length) {
    Put(e.bytes, kEntLength, static_cast<uint16_t>(length >> 5));
    Put(e.bytes, kEntLengthHigh, static_cast<uint8_t>(length >> 21));
}

}  // namespace pslayout
