// The converter's reading of movie fragments: each track fragment's runs of samples, with their
// place in the file and their defaults, go to the track they belong to.
#include <algorithm>
#include <limits>

#include "rimvaultpi/box/BoxTypes.h"
#include "rimvaultpi/common/LogLevels.h"
#include "rimvaultpi/mp4parser/Mp4Parser.h"
#include "rimvaultpi/mp4parser/Mp4ParserInternal.h"

namespace rimvault {
namespace {

// Calls `visit(type, child)` for each child box of `parent` until it answers false or a child
// does not fit its parent.
template <typename Visit>
void for_each_child(BoxReader& parent, Visit visit) {
    // Only 8 or more bytes can hold a box header (a 32-bit size and a four-character type), so
    // shorter trailing bytes are left unread.
    while (parent.remaining() >= 8) {
        uint32_t size32 = 0;
        char type[5] = {};
        if (!parent.read_u32(size32) || !parent.read_bytes(type, 4)) return;
        uint64_t size = size32;
        uint64_t header_size = 8;
        // A size of 1 means a 64-bit size follows the type and the header is 16 bytes; a size of 0
        // means the box runs to the end of its parent.
        if (size32 == 1) {
            if (!parent.read_u64(size)) return;
            header_size = 16;
        } else if (size32 == 0) {
            size = header_size + parent.remaining();
        }
        // A size below its own header, or one running past the parent, stops the walk; e.g. a size
        // of 20 with an 8-byte header needs 12 bytes remaining.
        if (size < header_size || size - header_size > parent.remaining()) return;
        BoxReader child = parent.sub(size - header_size);
        // The visitor reads the child before end_sub closes it; a false answer from either ends
        // the walk after this child.
        const bool go_on = visit(static_cast<const char*>(type), child);
        if (!parent.end_sub(child) || !go_on) return;
    }
}

// Clamps instead of wrapping: UINT64_MAX - 2 plus 5 gives UINT64_MAX.
uint64_t saturating_add(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

}  // namespace

using mp4detail::printable_type;

void Mp4Parser::read_movie_fragment(std::istream& in, uint64_t start, uint64_t header_size,
                                    uint64_t size) {
    // Once tables_too_large_ is set, later fragments are neither read nor counted.
    if (tables_too_large_) return;
    // Counted before the children are read, so every run of this fragment carries the same
    // fragment number.
    ++fragments_read_;
    // Clears error flags left by an earlier read, which would otherwise make the seek fail.
    in.clear();
    in.seekg(static_cast<std::streamoff>(start + header_size));
    BoxReader moof(in, size - header_size);
    // The first track fragment's data starts at the movie fragment by default, each further
    // one's where the one before ended.
    uint64_t data_end = start;
    for_each_child(moof, [&](const char* type, BoxReader& child) {
        // Each track fragment's returned data end becomes the default base of the next one.
        if (Traf == type) data_end = read_track_fragment(child, start, data_end);
        return true;
    });
}

uint64_t Mp4Parser::read_track_fragment(BoxReader& traf, uint64_t moof_start,
                                        uint64_t default_base) {
    TrackFragmentHeader header;
    sample_tables* track = nullptr;
    uint64_t base = default_base;
    uint64_t next_data = default_base;  // where a run without its own offset starts
    bool has_decode_time = false;
    uint64_t decode_time = 0;
    // The maximum value means no run of this fragment has been added to the track yet.
    size_t first_run = std::numeric_limits<size_t>::max();

    // Answering false ends for_each_child, so a malformed box drops the rest of this track
    // fragment.
    auto malformed = [this](const char* type) {
        log_input_notice(kiv::kLogInfo,
                         "Ignoring malformed box : " + printable_type(type) + "\n");
        return false;
    };
    for_each_child(traf, [&](const char* type, BoxReader& child) {
        // Only the first tfhd is used; a later one falls through to the trun test and is ignored.
        if (Tfhd == type && track == nullptr) {
            if (!read_tfhd(child, header)) return malformed(type);
            const auto found = track_by_id_.find(header.track_id);
            if (found == track_by_id_.end()) {
                log_input_notice(kiv::kLogInfo, "Skipping fragment of unknown track " +
                                                    std::to_string(header.track_id) + ".\n");
                // Ending the walk here leaves track null, so no run of an unknown track is stored.
                return false;
            }
            track = &track_tables[found->second];
            // What the header leaves out comes from the track's defaults.
            FragmentDefaults defaults;
            const auto trex = fragment_defaults_.find(header.track_id);
            if (trex != fragment_defaults_.end()) defaults = trex->second;
            const uint32_t f = header.flags;
            if (f & kTfhdDescriptionIndex) defaults.description_index = header.defaults.description_index;
            if (f & kTfhdDefaultDuration) defaults.duration = header.defaults.duration;
            if (f & kTfhdDefaultSize) defaults.size = header.defaults.size;
            if (f & kTfhdDefaultFlags) defaults.flags = header.defaults.flags;
            header.defaults = defaults;
            // An explicit base data offset wins over default-base-is-moof; with neither flag the
            // base stays at default_base.
            if (f & kTfhdBaseDataOffset) {
                base = header.base_data_offset;
            } else if (f & kTfhdDefaultBaseIsMoof) {
                base = moof_start;
            }
            next_data = base;
            if (f & kTfhdDurationIsEmpty) {
                // No samples, only time: one empty sample of the default duration.
                if (!count_table_bytes(sizeof(TrackRun))) return false;
                TrackRun gap;
                gap.sample_count = 1;
                gap.fragment = fragments_read_;
                gap.defaults.duration = defaults.duration;
                first_run = track->runs.size();
                track->runs.push_back(gap);
            }
            return true;
        }
        if (Tfdt == type) {
            if (!read_tfdt(child, decode_time)) return malformed(type);
            has_decode_time = true;
            return true;
        }
        // Skips other boxes, runs met before a usable tfhd, and runs of a duration-is-empty
        // fragment.
        if (Trun != type || track == nullptr || (header.flags & kTfhdDurationIsEmpty)) return true;

        TrackRunHeader run_header;
        if (!read_trun_header(child, run_header)) return malformed(type);
        TrackRun run;
        // Without its own offset a run starts where the previous run's data ended.
        run.data_offset = next_data;
        if (run_header.flags & kTrunDataOffset) {
            const int64_t offset = run_header.data_offset;
            // The signed offset must keep the position within 64 bits: base 100 with offset -200
            // would go below zero, so the box counts as malformed.
            if (offset < 0 ? base < uint64_t(-offset) : base > UINT64_MAX - uint64_t(offset)) {
                return malformed(type);
            }
            run.data_offset = offset < 0 ? base - uint64_t(-offset) : base + uint64_t(offset);
        }
        run.first_field = track->run_fields.size();
        run.sample_count = run_header.sample_count;
        run.flags = run_header.flags;
        run.first_sample_flags = run_header.first_sample_flags;
        run.fragment = fragments_read_;
        run.defaults = header.defaults;
        // Version 0 runs carry unsigned composition offsets; other versions carry signed ones.
        run.signed_offsets = run_header.version != 0;

        // Every field of every sample is there: read_trun_header checked it against the box.
        std::vector<uint32_t>& fields = track->run_fields;
        const unsigned per_sample = run_header.fields_per_sample();
        if (!count_table_bytes(sizeof(TrackRun) + uint64_t{per_sample} * run.sample_count *
                                                      sizeof(uint32_t))) {
            return false;
        }
        uint64_t bytes = 0;
        // The per_sample test skips the loop entirely when the run stores no per-sample fields.
        for (uint32_t i = 0; i < run.sample_count && per_sample > 0; ++i) {
            for (unsigned k = 0; k < per_sample; ++k) {
                uint32_t value = 0;
                if (!child.read_u32(value)) {
                    // Drops the fields already appended for this run, so run_fields ends with the
                    // previous run again.
                    fields.resize(run.first_field);
                    return malformed(type);
                }
                fields.push_back(value);
            }
        }
        if (run.flags & kTrunSize) {
            // The size follows the duration when both are present: with duration, size and flags
            // (3 per sample), sizes sit at first_field + 1, + 4, + 7 and so on.
            const unsigned size_field = (run.flags & kTrunDuration) ? 1 : 0;
            for (size_t at = run.first_field + size_field; at < fields.size(); at += per_sample) {
                bytes = saturating_add(bytes, fields[at]);
            }
        } else if (__builtin_mul_overflow(uint64_t{run.sample_count}, run.defaults.size, &bytes)) {
            bytes = UINT64_MAX;
        }
        // Where the next run without an offset begins, and what this fragment returns.
        next_data = saturating_add(run.data_offset, bytes);
        if (first_run == std::numeric_limits<size_t>::max()) first_run = track->runs.size();
        track->runs.push_back(run);
        return true;
    });
    // The tfdt time goes to this fragment's first run whether tfdt came before or after the runs.
    if (track != nullptr && has_decode_time && first_run < track->runs.size()) {
        track->runs[first_run].has_base_decode_time = true;
        track->runs[first_run].base_decode_time = decode_time;
    }
    return next_data;
}

}  // namespace rimvault
