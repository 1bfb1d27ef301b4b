#include "rimvaultpi/mp4parser/Mp4FrameTimes.h"

#include <cmath>

namespace rimvault {
namespace {

// Decode times stop growing here: far beyond any recording, and sums below it never wrap.
constexpr uint64_t kMaxTicks = uint64_t{1} << 62;
// Offsets of frames from the clip start stop here (about 31,000 years).
constexpr int64_t kMaxOffsetMs = 1000000000000000;

bool normal_edit(const ElstBox::SElst& edit) {
    return edit.media_time >= 0 && edit.rate_integer == 1 && edit.rate_fraction == 0;
}

}  // namespace

int64_t FrameTimes::ticks_to_ms(uint64_t ticks, uint32_t timescale) {
    const uint64_t seconds = ticks / timescale;
    const uint64_t rest = ticks % timescale;
    if (seconds >= static_cast<uint64_t>(kMaxOffsetMs / 1000)) return kMaxOffsetMs;
    return static_cast<int64_t>(seconds * 1000 + (rest * 1000 + timescale / 2) / timescale);
}

FrameTimes::FrameTimes(const Mp4Parser::sample_tables& track, uint32_t movie_timescale,
                       long double header_period)
    : track_(track), header_period_(header_period) {
    durations_.runs = &track.time_to_samples;
    offsets_.runs = &track.composition_offsets;
    own_time_base_ = track.media_timescale != 0;
    if (!own_time_base_) return;
    if (track.time_to_samples.size() == 1) {
        period_ = static_cast<long double>(track.time_to_samples.front().sample_delta) /
                  track.media_timescale;
    }
    const std::vector<ElstBox::SElst>& edits = track.edits;
    if (edits.empty()) return;
    if (edits.size() == 1 && normal_edit(edits[0])) {
        cut_ = true;
        cut_time_ = edits[0].media_time;
    } else if (edits.size() == 2 && edits[0].media_time == -1 && normal_edit(edits[1]) &&
               movie_timescale != 0) {
        cut_ = true;
        cut_time_ = edits[1].media_time;
        delay_ms_ = ticks_to_ms(edits[0].segment_duration, movie_timescale);
    } else {
        note_ = "Edit list of " + std::to_string(edits.size()) +
                " entries not applied; frames are dated by their decode times.\n";
    }
}

bool FrameTimes::next(int64_t& offset_ms) {
    const uint32_t sample = sample_++;
    if (!own_time_base_) {
        // The period of the movie header, as before the track's own time base was read.
        offset_ms = std::llround(static_cast<long double>(sample) * header_period_ * 1000.0L);
        return true;
    }
    const uint64_t decode_time = decode_time_;
    const SttsBox::SStts* run = durations_.take();
    // Samples past the end of the table keep the last duration.
    const uint64_t delta = run != nullptr                       ? run->sample_delta
                           : track_.time_to_samples.empty()     ? 0
                                                                : track_.time_to_samples.back().sample_delta;
    decode_time_ = decode_time + delta < kMaxTicks ? decode_time + delta : kMaxTicks;
    const CttsBox::SCtts* shift = offsets_.take();
    const int64_t composition_offset = shift != nullptr ? shift->offset : 0;

    if (cut_ && static_cast<int64_t>(decode_time) + composition_offset < cut_time_) return false;
    if (!started_) {
        started_ = true;
        first_sample_ = sample;
        first_decode_time_ = decode_time;
    }
    int64_t from_first = 0;
    if (period_ != 0) {
        // One duration for every sample: the frame number times the period, as for a
        // constant-rate file before.
        long double ms = static_cast<long double>(sample - first_sample_) * period_ * 1000.0L;
        if (ms > static_cast<long double>(kMaxOffsetMs)) ms = static_cast<long double>(kMaxOffsetMs);
        from_first = std::llround(ms);
    } else {
        from_first = ticks_to_ms(decode_time - first_decode_time_, track_.media_timescale);
    }
    offset_ms = delay_ms_ + from_first;
    return true;
}

}  // namespace rimvault
