#pragma once
// Readers of the boxes of a fragmented movie: the track's identifier ("tkhd"), the defaults of
// its fragments ("trex"), and each track fragment's header ("tfhd"), base decode time ("tfdt")
// and sample runs ("trun"). Each reads one payload through a BoxReader positioned just after the
// box header; false when the payload is malformed or cut short.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rimvaultpi/box/Box.h"

namespace rimvault {

// Sample flags: the sample is not a sync (key) sample.
constexpr uint32_t kSampleIsNonSync = 0x00010000;

// "tfhd" flags.
constexpr uint32_t kTfhdBaseDataOffset = 0x000001;
constexpr uint32_t kTfhdDescriptionIndex = 0x000002;
constexpr uint32_t kTfhdDefaultDuration = 0x000008;
constexpr uint32_t kTfhdDefaultSize = 0x000010;
constexpr uint32_t kTfhdDefaultFlags = 0x000020;
constexpr uint32_t kTfhdDurationIsEmpty = 0x010000;
constexpr uint32_t kTfhdDefaultBaseIsMoof = 0x020000;

// "trun" flags.
constexpr uint32_t kTrunDataOffset = 0x000001;
constexpr uint32_t kTrunFirstSampleFlags = 0x000004;
constexpr uint32_t kTrunDuration = 0x000100;
constexpr uint32_t kTrunSize = 0x000200;
constexpr uint32_t kTrunFlags = 0x000400;
constexpr uint32_t kTrunCompositionOffset = 0x000800;

// What a fragment's samples have unless their run says otherwise.
struct FragmentDefaults {
    uint32_t description_index = 0;
    uint32_t duration = 0;
    uint32_t size = 0;
    uint32_t flags = 0;
};

// "tkhd": the track's identifier.
bool read_track_id(BoxReader& reader, uint32_t& track_id);

// "trex": the defaults of one track's fragments.
bool read_trex(BoxReader& reader, uint32_t& track_id, FragmentDefaults& defaults);

// "tfhd": `defaults` comes in with the track's "trex" defaults and leaves with those the header
// overrides.
struct TrackFragmentHeader {
    uint32_t track_id = 0;
    uint32_t flags = 0;
    uint64_t base_data_offset = 0;  // when flags has kTfhdBaseDataOffset
    FragmentDefaults defaults;
};
bool read_tfhd(BoxReader& reader, TrackFragmentHeader& header);

// "tfdt": the decode time of the track fragment's first sample.
bool read_tfdt(BoxReader& reader, uint64_t& base_decode_time);

// "trun" up to its sample entries. True only when the payload holds every entry it announces.
struct TrackRunHeader {
    uint8_t version = 0;
    uint32_t flags = 0;
    uint32_t sample_count = 0;
    int32_t data_offset = 0;  // when flags has kTrunDataOffset
    uint32_t first_sample_flags = 0;
    // Number of 32-bit fields of each sample entry.
    unsigned fields_per_sample() const;
};
bool read_trun_header(BoxReader& reader, TrackRunHeader& header);

// One run of samples of one track, as the converter keeps it: its per-sample fields stay in
// one shared vector, as many as the file holds.
struct TrackRun {
    uint64_t data_offset = 0;       // file offset of its first sample
    uint64_t base_decode_time = 0;  // when has_base_decode_time
    size_t first_field = 0;         // index of its first per-sample field
    uint32_t sample_count = 0;
    uint32_t flags = 0;  // "trun" flags: which fields each sample has
    uint32_t first_sample_flags = 0;
    uint32_t fragment = 0;  // number of its movie fragment, counted from 1
    FragmentDefaults defaults;
    bool has_base_decode_time = false;
    bool signed_offsets = false;  // version 1: composition offsets are signed
};

}  // namespace rimvault
