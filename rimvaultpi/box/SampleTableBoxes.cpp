#include "rimvaultpi/box/SampleTableBoxes.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "rimvaultpi/box/BoxTypes.h"

namespace rimvault {
namespace {

// Vectors grow with the entries actually read; this caps the up-front reservation.
constexpr uint32_t kReserveLimit = 1u << 16;
// Entries of one table: a table of more (days of video in one file) is malformed. Entries take
// more memory than their bytes in the file (a 4-bit size takes 32 bits), so the bytes a box may
// have do not bound them alone.
constexpr uint32_t kMaxEntries = 1u << 23;
// Sample descriptions of one track: a real one has one or two, and each takes far more memory
// than its 8 bytes in the file.
constexpr uint32_t kMaxDescriptions = 256;

// Reads the version/flags word and an entry count, and checks that `count` entries of
// `entry_size` bytes fit the rest of the payload.
bool read_entry_count(BoxReader& reader, uint64_t entry_size, uint32_t& count) {
    return reader.skip(4) && reader.read_u32(count) && count <= kMaxEntries &&
           entries_fit(count, entry_size, reader.remaining());
}

template <typename Entry, typename ReadEntry>
bool read_entries(BoxReader& reader, uint32_t count, std::vector<Entry>& out, ReadEntry read) {
    out.reserve(out.size() + std::min(count, kReserveLimit));
    for (uint32_t i = 0; i < count; ++i) {
        Entry entry{};
        if (!read(entry)) return false;
        out.push_back(entry);
    }
    return !reader.failed();
}

// Appends `count` bytes of the reader behind a 4-byte start code.
bool append_parameter_set(BoxReader& reader, uint16_t count, std::vector<uint8_t>& out) {
    if (count > reader.remaining()) return false;
    static const uint8_t kStartCode[4] = {0, 0, 0, 1};
    out.insert(out.end(), kStartCode, kStartCode + 4);
    const size_t at = out.size();
    out.resize(at + count);
    return reader.read_bytes(out.data() + at, count);
}

// The payload of an "avcC" box.
bool read_avc_configuration(BoxReader& reader, StsdBox::SStsd& d) {
    uint8_t version, profile, compatibility, level, length_byte, sps_byte;
    if (!reader.read_u8(version) || !reader.read_u8(profile) || !reader.read_u8(compatibility) ||
        !reader.read_u8(level) || !reader.read_u8(length_byte) || !reader.read_u8(sps_byte)) {
        return false;
    }
    d.configuration_version = version;
    d.profile_indication = profile;
    d.profile_compatibility = compatibility;
    d.level_indication = level;
    d.length_size_byte = length_byte;
    d.sps_count_byte = sps_byte;
    const unsigned sps_count = sps_byte & 0x1F;
    for (unsigned i = 0; i < sps_count; ++i) {
        uint16_t length;
        if (!reader.read_u16(length) || !append_parameter_set(reader, length, d.parameter_sets)) {
            return false;
        }
        if (i == 0) d.sps_length = length;
    }
    uint8_t pps_count;
    if (!reader.read_u8(pps_count)) return false;
    d.pps_count = pps_count;
    for (unsigned i = 0; i < pps_count; ++i) {
        uint16_t length;
        if (!reader.read_u16(length) || !append_parameter_set(reader, length, d.parameter_sets)) {
            return false;
        }
        if (i == 0) d.pps_length = length;
    }
    d.nal_length_size = static_cast<uint8_t>((length_byte & 3) + 1);
    return true;
}

// The payload of an "hvcC" box: the NAL length size and the parameter-set arrays. Every VPS,
// then every SPS, then every PPS goes into parameter_sets, in the order a decoder needs them
// whatever order the box lists its arrays in; other arrays (SEI, say) are skipped.
bool read_hevc_configuration(BoxReader& reader, StsdBox::SStsd& d) {
    constexpr unsigned kVps = 32, kPps = 34;
    // Profile, tier, level and format fields between the version and the length size.
    constexpr uint64_t kFieldsBeforeLengthSize = 20;
    uint8_t version, length_byte, array_count;
    if (!reader.read_u8(version) || !reader.skip(kFieldsBeforeLengthSize) ||
        !reader.read_u8(length_byte) || !reader.read_u8(array_count)) {
        return false;
    }
    std::vector<uint8_t> sets[kPps - kVps + 1];  // VPS, SPS, PPS
    for (unsigned i = 0; i < array_count; ++i) {
        uint8_t type_byte;
        uint16_t nal_count;
        if (!reader.read_u8(type_byte) || !reader.read_u16(nal_count)) return false;
        const unsigned type = type_byte & 0x3F;
        const bool wanted = type >= kVps && type <= kPps;
        for (unsigned n = 0; n < nal_count; ++n) {
            uint16_t length;
            if (!reader.read_u16(length)) return false;
            const bool read = wanted ? append_parameter_set(reader, length, sets[type - kVps])
                                     : reader.skip(length);
            if (!read) return false;
        }
    }
    d.configuration_version = version;
    for (const std::vector<uint8_t>& set : sets) {
        d.parameter_sets.insert(d.parameter_sets.end(), set.begin(), set.end());
    }
    d.nal_length_size = static_cast<uint8_t>((length_byte & 3) + 1);
    return true;
}

using ConfigurationReader = bool (*)(BoxReader&, StsdBox::SStsd&);

// Looks for the configuration box of `type` among the boxes that follow the visual sample entry
// fields. A missing or malformed configuration leaves the entry without one; it is not an error
// of the sample description.
void read_configuration(BoxReader& entry, StsdBox::SStsd& d, const std::string& type_wanted,
                        ConfigurationReader read) {
    while (entry.remaining() >= 8) {
        uint32_t size;
        char type[5] = {};
        if (!entry.read_u32(size) || !entry.read_bytes(type, 4)) return;
        if (size < 8 || size - 8 > entry.remaining()) return;
        BoxReader child = entry.sub(size - 8);
        if (type_wanted == type) {
            d.avcc_size = size;
            std::memcpy(d.avcc_type, type, sizeof d.avcc_type);
            if (!read(child, d)) {
                d.nal_length_size = 0;
                d.parameter_sets.clear();
            }
            (void)entry.end_sub(child);
            return;
        }
        if (!entry.end_sub(child)) return;
    }
}

// Visual sample entry fields after size and format (78 bytes), then the AVC or HEVC
// configuration.
bool read_sample_entry(BoxReader& entry, StsdBox::SStsd& d) {
    constexpr uint64_t kVisualFields = 78;
    if (entry.remaining() < kVisualFields) return true;  // too short for the visual layout
    bool ok = entry.skip(6) && entry.read_u16(d.data_reference_index) &&
              entry.read_u16(d.pre_defined) && entry.read_u16(d.reserved);
    for (uint32_t& word : d.pre_defined_words) ok = ok && entry.read_u32(word);
    ok = ok && entry.read_u16(d.width) && entry.read_u16(d.height) &&
         entry.read_u32(d.horizresolution) && entry.read_u32(d.vertresolution) &&
         entry.read_u32(d.reserved_word) && entry.read_u16(d.frame_count) &&
         entry.read_u32(d.compressor_word) && entry.read_u16(d.compressor_half1) &&
         entry.read_u16(d.compressor_half2) && entry.skip(28);
    if (!ok) return false;
    if (Avc1 == d.format || Avc3 == d.format) {
        read_configuration(entry, d, AvcC, read_avc_configuration);
    } else if (Hvc1 == d.format || Hev1 == d.format) {
        read_configuration(entry, d, HvcC, read_hevc_configuration);
    }
    return true;
}

}  // namespace

bool MvhdBox::read_payload(BoxReader& reader) {
    uint8_t version;
    if (!reader.read_u8(version) || !reader.skip(3)) return false;
    SMvhd m;
    if (version == 1) {
        if (!reader.read_u64(m.creation_time) || !reader.read_u64(m.modification_time) ||
            !reader.read_u32(m.timescale) || !reader.read_u64(m.duration)) {
            return false;
        }
    } else {
        uint32_t creation, modification, duration;
        if (!reader.read_u32(creation) || !reader.read_u32(modification) ||
            !reader.read_u32(m.timescale) || !reader.read_u32(duration)) {
            return false;
        }
        m.creation_time = creation;
        m.modification_time = modification;
        m.duration = duration;
    }
    entries_.push_back(m);
    return true;
}

bool MdhdBox::read_payload(BoxReader& reader) {
    uint8_t version;
    if (!reader.read_u8(version) || !reader.skip(3)) return false;
    if (version == 1) {
        return reader.skip(16) && reader.read_u32(timescale_) && reader.read_u64(duration_);
    }
    if (version != 0) return false;
    uint32_t duration;
    if (!reader.skip(8) || !reader.read_u32(timescale_) || !reader.read_u32(duration)) {
        return false;
    }
    duration_ = duration;
    return true;
}

bool ElstBox::read_payload(BoxReader& reader) {
    uint8_t version;
    uint32_t count;
    if (!reader.read_u8(version) || !reader.skip(3) || !reader.read_u32(count)) return false;
    if (version > 1) return false;
    if (!entries_fit(count, version == 1 ? 20 : 12, reader.remaining())) return false;
    return read_entries(reader, count, entries_, [&](SElst& e) {
        uint16_t rate_integer, rate_fraction;
        if (version == 1) {
            uint64_t media_time;
            if (!reader.read_u64(e.segment_duration) || !reader.read_u64(media_time)) return false;
            e.media_time = static_cast<int64_t>(media_time);
        } else {
            uint32_t duration, media_time;
            if (!reader.read_u32(duration) || !reader.read_u32(media_time)) return false;
            e.segment_duration = duration;
            e.media_time = static_cast<int32_t>(media_time);
        }
        if (!reader.read_u16(rate_integer) || !reader.read_u16(rate_fraction)) return false;
        e.rate_integer = static_cast<int16_t>(rate_integer);
        e.rate_fraction = static_cast<int16_t>(rate_fraction);
        return true;
    });
}

bool CttsBox::read_payload(BoxReader& reader) {
    uint8_t version;
    uint32_t count;
    if (!reader.read_u8(version) || !reader.skip(3) || !reader.read_u32(count)) return false;
    if (!entries_fit(count, 8, reader.remaining())) return false;
    return read_entries(reader, count, entries_, [&](SCtts& e) {
        uint32_t offset;
        if (!reader.read_u32(e.sample_count) || !reader.read_u32(offset)) return false;
        e.offset = version == 0 ? int64_t{offset} : int64_t{static_cast<int32_t>(offset)};
        return true;
    });
}

bool SttsBox::read_payload(BoxReader& reader) {
    uint32_t count;
    if (!read_entry_count(reader, 8, count)) return false;
    return read_entries(reader, count, entries_, [&](SStts& e) {
        return reader.read_u32(e.sample_count) && reader.read_u32(e.sample_delta);
    });
}

bool StscBox::read_payload(BoxReader& reader) {
    uint32_t count;
    if (!read_entry_count(reader, 12, count)) return false;
    return read_entries(reader, count, entries_, [&](SStsc& e) {
        return reader.read_u32(e.first_chunk) && reader.read_u32(e.samples_per_chunk) &&
               reader.read_u32(e.sample_description_index);
    });
}

void StszBox::discard_entries() {
    entries_.clear();
    constant_size_ = 0;
    constant_count_ = 0;
}

bool StszBox::read_payload(BoxReader& reader) {
    uint32_t constant_size, count;
    if (!reader.skip(4) || !reader.read_u32(constant_size) || !reader.read_u32(count)) {
        return false;
    }
    if (constant_size != 0) {
        // No table follows: every sample has this size.
        constant_size_ = constant_size;
        constant_count_ = count;
        return true;
    }
    if (count > kMaxEntries || !entries_fit(count, 4, reader.remaining())) return false;
    return read_entries(reader, count, entries_,
                        [&](uint32_t& size) { return reader.read_u32(size); });
}

bool Stz2Box::read_payload(BoxReader& reader) {
    uint32_t reserved;
    uint8_t field_size;
    uint32_t count;
    if (!reader.skip(4) || !reader.read_u24(reserved) || !reader.read_u8(field_size) ||
        !reader.read_u32(count)) {
        return false;
    }
    if (field_size != 4 && field_size != 8 && field_size != 16) return false;
    if (count > kMaxEntries) return false;
    const uint64_t bytes = (uint64_t{count} * field_size + 7) / 8;
    if (bytes > reader.remaining()) return false;
    entries_.reserve(std::min(count, kReserveLimit));
    uint8_t packed = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t size = 0;
        if (field_size == 4) {
            if (i % 2 == 0 && !reader.read_u8(packed)) return false;
            size = (i % 2 == 0) ? (packed >> 4) : (packed & 0x0F);
        } else if (field_size == 8) {
            uint8_t value;
            if (!reader.read_u8(value)) return false;
            size = value;
        } else {
            uint16_t value;
            if (!reader.read_u16(value)) return false;
            size = value;
        }
        entries_.push_back(size);
    }
    return true;
}

bool StcoBox::read_payload(BoxReader& reader) {
    uint32_t count;
    if (!read_entry_count(reader, offset_bytes_, count)) return false;
    return read_entries(reader, count, entries_, [&](uint64_t& offset) {
        if (offset_bytes_ == 8) return reader.read_u64(offset);
        uint32_t value;
        if (!reader.read_u32(value)) return false;
        offset = value;
        return true;
    });
}

bool StssBox::read_payload(BoxReader& reader) {
    uint32_t count;
    if (!read_entry_count(reader, 4, count)) return false;
    return read_entries(reader, count, entries_,
                        [&](uint32_t& number) { return reader.read_u32(number); });
}

bool StsdBox::read_payload(BoxReader& reader) {
    uint32_t count;
    // Every entry has at least its size and format.
    if (!read_entry_count(reader, 8, count) || count > kMaxDescriptions) return false;
    for (uint32_t i = 0; i < count; ++i) {
        SStsd d;
        if (!reader.read_u32(d.size) || !reader.read_bytes(d.format, 4)) return false;
        if (d.size < 8 || d.size - 8 > reader.remaining()) return false;
        BoxReader entry = reader.sub(d.size - 8);
        if (!read_sample_entry(entry, d) || !reader.end_sub(entry)) return false;
        entries_.push_back(std::move(d));
    }
    return true;
}

}  // namespace rimvault
