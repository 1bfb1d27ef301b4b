/*
 * Reads the fixed fields of the fragmented-movie boxes from a BoxReader placed just after each box
 * header, returning false at the first failed read or unsupported version. Each payload opens with
 * a one-byte version and 24-bit flags, and the flags decide which optional fields "tfhd" and
 * "trun" carry. read_trun_header stops before the sample entries and only checks that they all fit
 * the rest of the payload.
 */
#include "rimvaultpi/box/FragmentBoxes.h"

namespace rimvault {
namespace {

bool read_version_flags(BoxReader& reader, uint8_t& version, uint32_t& flags) {
    return reader.read_u8(version) && reader.read_u24(flags);
}

}  // namespace

bool read_track_id(BoxReader& reader, uint32_t& track_id) {
    uint8_t version;
    uint32_t flags;
    // Versions above 1 have no known layout, so they are rejected.
    if (!read_version_flags(reader, version, flags) || version > 1) return false;
    // creation and modification times: 32 or 64 bits each
    return reader.skip(version == 1 ? 16 : 8) && reader.read_u32(track_id);
}

bool read_trex(BoxReader& reader, uint32_t& track_id, FragmentDefaults& defaults) {
    uint8_t version;
    uint32_t flags;
    return read_version_flags(reader, version, flags) && reader.read_u32(track_id) &&
           reader.read_u32(defaults.description_index) && reader.read_u32(defaults.duration) &&
           reader.read_u32(defaults.size) && reader.read_u32(defaults.flags);
}

bool read_tfhd(BoxReader& reader, TrackFragmentHeader& header) {
    uint8_t version;
    // header.flags keeps every bit, including ones such as kTfhdDurationIsEmpty that add no field
    // here.
    if (!read_version_flags(reader, version, header.flags) || !reader.read_u32(header.track_id)) {
        return false;
    }
    FragmentDefaults& d = header.defaults;
    const uint32_t f = header.flags;
    // Optional fields are read in ascending bit order, and only when their bit is set; an absent
    // field leaves the "trex" default the header came in with.
    return (!(f & kTfhdBaseDataOffset) || reader.read_u64(header.base_data_offset)) &&
           (!(f & kTfhdDescriptionIndex) || reader.read_u32(d.description_index)) &&
           (!(f & kTfhdDefaultDuration) || reader.read_u32(d.duration)) &&
           (!(f & kTfhdDefaultSize) || reader.read_u32(d.size)) &&
           (!(f & kTfhdDefaultFlags) || reader.read_u32(d.flags));
}

bool read_tfdt(BoxReader& reader, uint64_t& base_decode_time) {
    uint8_t version;
    uint32_t flags;
    if (!read_version_flags(reader, version, flags) || version > 1) return false;
    if (version == 1) return reader.read_u64(base_decode_time);
    uint32_t time;
    if (!reader.read_u32(time)) return false;
    // Version 0 stores a 32-bit time, widened here.
    base_decode_time = time;
    return true;
}

// For example, flags 0x000300 (duration and size) give 2 fields, so 8 bytes per entry.
unsigned TrackRunHeader::fields_per_sample() const {
    unsigned fields = 0;
    for (uint32_t field : {kTrunDuration, kTrunSize, kTrunFlags, kTrunCompositionOffset}) {
        if (flags & field) ++fields;
    }
    return fields;
}

bool read_trun_header(BoxReader& reader, TrackRunHeader& header) {
    uint32_t offset = 0;
    if (!read_version_flags(reader, header.version, header.flags) ||
        !reader.read_u32(header.sample_count) ||
        ((header.flags & kTrunDataOffset) && !reader.read_u32(offset)) ||
        ((header.flags & kTrunFirstSampleFlags) && !reader.read_u32(header.first_sample_flags))) {
        return false;
    }
    // The file's offset is signed, so 0xFFFFFFF0 becomes -16.
    header.data_offset = static_cast<int32_t>(offset);
    // For example, 1000 samples of 8 bytes need 8000 remaining bytes, or the header read is false.
    return entries_fit(header.sample_count, uint64_t{4} * header.fields_per_sample(),
                       reader.remaining());
}

}  // namespace rimvault
