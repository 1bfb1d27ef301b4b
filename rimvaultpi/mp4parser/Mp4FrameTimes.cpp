#include "rimvaultpi/mp4parser/Mp4FrameTimes.h"

#include <algorithm>
#include <cmath>

#include "rimvaultpi/mp4parser/Mp4Samples.h"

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

int64_t FrameTimes::signed_ticks_to_ms(int64_t ticks, uint32_t timescale) {
    if (ticks >= 0) return ticks_to_ms(static_cast<uint64_t>(ticks), timescale);
    return -ticks_to_ms(0 - static_cast<uint64_t>(ticks), timescale);
}

FrameTimes::FrameTimes(const Mp4Parser::sample_tables& track, uint32_t movie_timescale,
                       long double header_period)
    : track_(track), header_period_(header_period) {
    own_time_base_ = track.media_timescale != 0;
    if (!own_time_base_) return;
    composition_ = SampleSource::has_composition_offsets(track);
    // The frame period of a constant-rate track dates its frames exactly as before the track's
    // own decode times were read, so that such recordings keep their bytes.
    if (track.time_to_samples.size() == 1 && track.runs.empty() && !composition_) {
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
    if (cut_) find_presentation_start();
}

void FrameTimes::find_presentation_start() {
    // The first presented frame is decoded from the key frame before it: the samples from that
    // key frame on are stored (those the edit hides dated before the clip start), so that every
    // presented frame decodes; the samples before it are not.
    SampleSource samples(track_);
    TrackSample sample;
    uint32_t last_key = 0;
    bool key_seen = false;
    for (uint32_t number = 0; samples.next(sample) == SampleSource::Step::sample; ++number) {
        if (sample.key) {
            last_key = number;
            key_seen = true;
        }
        const uint64_t decode_time = std::min(sample.decode_time, kMaxTicks);
        if (static_cast<int64_t>(decode_time) + sample.composition_offset >= cut_time_) {
            first_stored_ = key_seen ? last_key : number;
            started_ = true;
            first_sample_ = number;
            first_decode_time_ = decode_time;
            break;
        }
    }
    if (!started_) {
        first_stored_ = UINT32_MAX;  // every sample is hidden
        return;
    }
    // The clip starts with the first frame presented, which with reordered frames may be
    // decoded a little after the first one shown at or after the cut: a frame decoded later
    // than the earliest presentation time found so far is never presented before it.
    presentation_start_ =
        static_cast<int64_t>(first_decode_time_) + sample.composition_offset;
    constexpr int kReorderWindow = 256;
    for (int i = 0; i < kReorderWindow && samples.next(sample) == SampleSource::Step::sample;
         ++i) {
        const int64_t decode_time = static_cast<int64_t>(std::min(sample.decode_time, kMaxTicks));
        if (decode_time >= presentation_start_) break;
        const int64_t composition_time = decode_time + sample.composition_offset;
        if (composition_time >= cut_time_ && composition_time < presentation_start_) {
            presentation_start_ = composition_time;
        }
    }
}

bool FrameTimes::next(uint64_t decode_time, int64_t composition_offset, int64_t& decode_ms,
                      uint16_t& pts_offset_ms) {
    const uint32_t sample = sample_++;
    pts_offset_ms = 0;
    if (!own_time_base_) {
        // The period of the movie header, as before the track's own time base was read.
        decode_ms = std::llround(static_cast<long double>(sample) * header_period_ * 1000.0L);
        return true;
    }
    decode_time = std::min(decode_time, kMaxTicks);
    const int64_t composition_time = static_cast<int64_t>(decode_time) + composition_offset;
    if (cut_ && sample < first_stored_) return false;
    if (!started_) {
        started_ = true;
        first_sample_ = sample;
        first_decode_time_ = decode_time;
    }
    if (period_ != 0) {
        // One duration for every sample: the frame number times the period, as for a
        // constant-rate file before.
        long double ms = (static_cast<long double>(sample) - first_sample_) * period_ * 1000.0L;
        if (ms > static_cast<long double>(kMaxOffsetMs)) ms = static_cast<long double>(kMaxOffsetMs);
        decode_ms = delay_ms_ + std::llround(ms);
        return true;
    }
    if (!composition_) {
        decode_ms = delay_ms_ + signed_ticks_to_ms(static_cast<int64_t>(decode_time) -
                                                       static_cast<int64_t>(first_decode_time_),
                                                   track_.media_timescale);
        return true;
    }
    // Both times from the presentation start, each rounded the same way, so that a frame never
    // appears presented before it is decoded.
    const int64_t start = cut_ ? presentation_start_ : static_cast<int64_t>(first_decode_time_);
    decode_ms = delay_ms_ + signed_ticks_to_ms(static_cast<int64_t>(decode_time) - start,
                                               track_.media_timescale);
    const int64_t present_ms =
        delay_ms_ + signed_ticks_to_ms(composition_time - start, track_.media_timescale);
    pts_offset_ms = static_cast<uint16_t>(std::clamp<int64_t>(present_ms - decode_ms, 0, 65535));
    return true;
}

}  // namespace rimvault
