/*
 * Builds MP4 boxes as byte strings by joining big-endian fields with Cat. box wraps a payload in
 * its size and four-character type, full puts the version-and-flags word in front, and each table
 * helper fills a full box with an entry count followed by its entries. The helpers nest by value,
 * so trak(empty_tables(sample_entry(...))) gives one whole track. None of them checks that counts,
 * sizes or offsets agree with each other, so a test can build well-formed files and malformed ones
 * alike.
 */
#pragma once
// Builds MP4 byte fixtures box by box for the converter's tests.

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "tests/support/Bytes.h"

namespace rimvault::test {

using kivtest::Be16;
using kivtest::Be32;
using kivtest::Be64;
using Bytes = kivtest::Bytes;
using kivtest::Cat;

// Copies exactly four bytes of `type`, with no terminator.
inline Bytes fourcc(const char* type) { return Bytes(type, type + 4); }

// A box with a 32-bit size.
inline Bytes box(const char* type, const Bytes& payload) {
    // The size counts the 8-byte header as well, so a 5-byte payload gives a size of 13.
    return Cat({Be32(uint32_t(8 + payload.size())), fourcc(type), payload});
}
// A box with size 1 and a 64-bit size.
inline Bytes large_box(const char* type, const Bytes& payload) {
    // A 32-bit size of 1 means the real size follows as 64 bits, and the header grows to 16 bytes:
    // a 5-byte payload gives 21.
    return Cat({Be32(1), fourcc(type), Be64(16 + payload.size()), payload});
}
// A box whose header carries an arbitrary 32-bit size.
inline Bytes box_with_size(uint32_t size, const char* type, const Bytes& payload) {
    // The size is written as given and not matched to the payload, so the header may claim more or
    // fewer bytes than actually follow.
    return Cat({Be32(size), fourcc(type), payload});
}

// The version sits in the top byte and the flags in the low 24 bits: 0x01000000 is version 1 with
// no flags.
inline Bytes full(const Bytes& payload, uint32_t version_flags = 0) {
    return Cat({Be32(version_flags), payload});
}

inline Bytes ftyp() { return box("ftyp", Cat({fourcc("isom"), Be32(512), fourcc("isom")})); }

inline Bytes mvhd(uint32_t timescale, uint32_t duration) {
    // Version 0: zero creation and modification times, then the timescale and duration, then 80
    // zero bytes for the rest of the fixed fields.
    return box("mvhd",
               full(Cat({Be32(0), Be32(0), Be32(timescale), Be32(duration), Bytes(80, 0)})));
}

// Each pair is (sample count, sample delta): {{50, 40}} describes 50 samples of 40 ticks each.
inline Bytes stts(std::initializer_list<std::pair<uint32_t, uint32_t>> runs) {
    Bytes p = Be32(uint32_t(runs.size()));
    for (const auto& r : runs) p = Cat({p, Be32(r.first), Be32(r.second)});
    return box("stts", full(p));
}

struct StscRun {
    uint32_t first_chunk, samples_per_chunk;
};
inline Bytes stsc(std::initializer_list<StscRun> runs) {
    Bytes p = Be32(uint32_t(runs.size()));
    for (const auto& r : runs)
        p = Cat({p, Be32(r.first_chunk), Be32(r.samples_per_chunk), Be32(1)});
    return box("stsc", full(p));
}

inline Bytes stsz(const std::vector<uint32_t>& sizes) {
    // A default sample size of 0 means every sample's size is listed after the count.
    Bytes p = Cat({Be32(0), Be32(uint32_t(sizes.size()))});
    for (uint32_t s : sizes) p = Cat({p, Be32(s)});
    return box("stsz", full(p));
}

inline Bytes stco(const std::vector<uint32_t>& offsets) {
    Bytes p = Be32(uint32_t(offsets.size()));
    for (uint32_t o : offsets) p = Cat({p, Be32(o)});
    return box("stco", full(p));
}

inline Bytes co64(const std::vector<uint64_t>& offsets) {
    Bytes p = Be32(uint32_t(offsets.size()));
    for (uint64_t o : offsets) p = Cat({p, Be64(o)});
    return box("co64", full(p));
}

// The entries are sample numbers as the reader expects them, written without any check.
inline Bytes stss(const std::vector<uint32_t>& numbers) {
    Bytes p = Be32(uint32_t(numbers.size()));
    for (uint32_t n : numbers) p = Cat({p, Be32(n)});
    return box("stss", full(p));
}

// One visual sample entry of `format` with optional child boxes.
inline Bytes sample_entry(const char* format, uint16_t width, uint16_t height,
                          const Bytes& children = {}) {
    // The fixed visual fields in order: reserved bytes, data reference index 1, predefined zeros,
    // width, height, 72.0 in 16.16 for both resolutions, a reserved word, frame count 1, a 32-byte
    // compressor name, depth 0x18 and pre_defined -1. The children follow.
    Bytes fields =
        Cat({Bytes(6, 0), Be16(1), Bytes(16, 0), Be16(width), Be16(height), Be32(0x00480000),
             Be32(0x00480000), Be32(0), Be16(1), Bytes(32, 0), Be16(0x18), Be16(0xFFFF), children});
    return box(format, fields);
}

// An "avcC" box with the given parameter sets and NAL length size.
inline Bytes avcc(const std::vector<Bytes>& sps, const std::vector<Bytes>& pps,
                  uint8_t length_size = 4) {
    // The fifth byte keeps its reserved high bits and stores length_size minus 1, so a length of 4
    // gives 0xFF. The sixth byte stores the SPS count in its low five bits.
    Bytes p = {1, 66, 0xC0, 30, uint8_t(0xFC | (length_size - 1)), uint8_t(0xE0 | sps.size())};
    for (const Bytes& s : sps) p = Cat({p, Be16(uint32_t(s.size())), s});
    p.push_back(uint8_t(pps.size()));
    for (const Bytes& s : pps) p = Cat({p, Be16(uint32_t(s.size())), s});
    return box("avcC", p);
}

// An "hvcC" box with a VPS, an SPS and a PPS array and the given NAL length size.
inline Bytes hvcc(const std::vector<Bytes>& vps, const std::vector<Bytes>& sps,
                  const std::vector<Bytes>& pps, uint8_t length_size = 4) {
    auto array = [](uint8_t type, const std::vector<Bytes>& nals) {
        // Each array starts with the completeness bit set and the NAL type in its low bits: types
        // 32, 33 and 34 give 0xA0, 0xA1 and 0xA2.
        Bytes a = Cat({Bytes{uint8_t(0x80 | type)}, Be16(uint32_t(nals.size()))});
        for (const Bytes& n : nals) a = Cat({a, Be16(uint32_t(n.size())), n});
        return a;
    };
    const Bytes fields =
        Cat({Bytes{1, 1}, Be32(0x60000000), Bytes(6, 0), Bytes{30}, Be16(0xF000),
             Bytes{0xFC, 0xFD, 0xF8, 0xF8}, Be16(0), Bytes{uint8_t(0x0C | (length_size - 1)), 3}});
    return box("hvcC", Cat({fields, array(32, vps), array(33, sps), array(34, pps)}));
}

inline Bytes stsd(const std::vector<Bytes>& entries) {
    Bytes p = Be32(uint32_t(entries.size()));
    for (const Bytes& e : entries) p = Cat({p, e});
    return box("stsd", full(p));
}

inline Bytes hdlr(const char* handler) {
    // The box holds a zero pre_defined word, the handler type, 12 reserved bytes, then the name
    // "v" with its terminating zero.
    return box("hdlr", full(Cat({Be32(0), fourcc(handler), Bytes(12, 0), Bytes{'v', 0}})));
}

inline Bytes mdhd(uint32_t timescale, uint32_t duration) {
    return box("mdhd", full(Cat({Be32(0), Be32(0), Be32(timescale), Be32(duration), Be32(0)})));
}

// One edit of version 1: media_time -1 makes an empty edit.
struct Edit {
    uint64_t segment_duration;
    int64_t media_time;
    uint16_t rate_integer = 1;
};
inline Bytes elst(const std::vector<Edit>& edits) {
    Bytes p = Be32(uint32_t(edits.size()));
    for (const Edit& e : edits) {
        // A media_time of -1 is cast to unsigned and written as all ones. The rate fraction is
        // always 0.
        p = Cat({p, Be64(e.segment_duration), Be64(uint64_t(e.media_time)), Be16(e.rate_integer),
                 Be16(0)});
    }
    // Version 1 so that duration and time take 64 bits each. The list is wrapped in "edts" as a
    // track expects.
    return box("edts", box("elst", full(p, 0x01000000)));
}

inline Bytes ctts(const std::vector<std::pair<uint32_t, uint32_t>>& runs) {
    Bytes p = Be32(uint32_t(runs.size()));
    for (const auto& r : runs) p = Cat({p, Be32(r.first), Be32(r.second)});
    return box("ctts", full(p));
}

inline Bytes tkhd(uint32_t track_id) {
    // Flags 3 with version 0, then zero times, the track ID and 68 zero bytes for the rest of the
    // header.
    return box("tkhd", full(Cat({Be32(0), Be32(0), Be32(track_id), Bytes(68, 0)}), 3));
}

// "trex": the defaults of a track's fragments.
inline Bytes trex(uint32_t track_id, uint32_t duration, uint32_t size, uint32_t flags) {
    // Default sample description index 1, then the given defaults.
    return box("trex", full(Cat({Be32(track_id), Be32(1), Be32(duration), Be32(size), Be32(flags)})));
}

// The tables of a track whose samples are all in fragments.
inline Bytes empty_tables(const Bytes& sample_entry) {
    // Every table has a zero count. "stsz" has both its default size and its sample count at zero.
    return Cat({stsd({sample_entry}), box("stts", full(Be32(0))), box("stsc", full(Be32(0))),
                box("stsz", full(Cat({Be32(0), Be32(0)}))), box("stco", full(Be32(0)))});
}

// trak > mdia > (hdlr, minf > stbl > tables).
inline Bytes trak(const Bytes& tables, const char* handler = "vide") {
    // A null handler leaves "hdlr" out of "mdia" entirely.
    Bytes mdia_children = handler != nullptr ? hdlr(handler) : Bytes{};
    mdia_children = Cat({mdia_children, box("minf", box("stbl", tables))});
    return box("trak", box("mdia", mdia_children));
}

}  // namespace rimvault::test
