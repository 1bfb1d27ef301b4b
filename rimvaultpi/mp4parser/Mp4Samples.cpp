/*
 * Yields a track's samples one at a time. The movie box's tables come first, and then the
 * fragments' runs. The constructor decides whether the tables are used at all, and next() keeps
 * drawing from them until they report their end. After that it reads only the runs. The decode
 * time is kept in one counter that both parts share, so the runs carry on from where the tables
 * stopped unless a run brings its own base decode time. Every addition to that counter is capped
 * at kMaxTicks.
 */
#include "rimvaultpi/mp4parser/Mp4Samples.h"

#include <algorithm>

namespace rimvault {
namespace {

// Decode times stop growing here: far beyond any recording, and sums below it never wrap.
constexpr uint64_t kMaxTicks = uint64_t{1} << 62;

// The per-sample fields a run may store; a run with none of these and no default size holds only
// empty samples.
constexpr uint32_t kTrunSampleFields =
    kTrunDuration | kTrunSize | kTrunFlags | kTrunCompositionOffset;

// Clamps instead of wrapping: a = UINT64_MAX - 5 and b = 10 give UINT64_MAX.
uint64_t saturating_add(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

}  // namespace

// tables_done_ starts true when the mandatory tables are absent, so next() goes straight to the
// runs; the cursors still point at the tables either way.
SampleSource::SampleSource(const Mp4Parser::sample_tables& track)
    : track_(track), tables_done_(!Mp4Parser::received_mandatory_sample_tables(track)) {
    durations_.runs = &track.time_to_samples;
    offsets_.runs = &track.composition_offsets;
    if (tables_done_) return;
    // The key list is sorted so that next_in_tables can walk it forward with a single index as
    // sample numbers rise.
    table_count_ = track.sample_count();
    key_samples_ = track.key_samples;
    std::sort(key_samples_.begin(), key_samples_.end());
}

// A run counts only when it sets the offset flag and has at least one sample.
bool SampleSource::has_composition_offsets(const Mp4Parser::sample_tables& track) {
    return !track.composition_offsets.empty() ||
           std::any_of(track.runs.begin(), track.runs.end(), [](const TrackRun& run) {
               return (run.flags & kTrunCompositionOffset) != 0 && run.sample_count > 0;
           });
}

// tables_short is passed on without setting tables_done_, so the runs are never reached after it.
SampleSource::Step SampleSource::next(TrackSample& sample) {
    if (!tables_done_) {
        const Step step = next_in_tables(sample);
        if (step != Step::end) return step;
        tables_done_ = true;
    }
    return next_in_runs(sample) ? Step::sample : Step::end;
}

// Compares against the room left, so the sum never passes kMaxTicks: decode_time_ = kMaxTicks - 3
// and ticks 5 give kMaxTicks.
void SampleSource::advance_decode_time(uint64_t ticks) {
    decode_time_ = ticks < kMaxTicks - decode_time_ ? decode_time_ + ticks : kMaxTicks;
}

SampleSource::Step SampleSource::next_in_tables(TrackSample& sample) {
    // table_count_ stays 0 when the tables are absent, which ends this part at once.
    if (table_sample_ >= table_count_) return Step::end;
    // A loop rather than an if, so chunks listing zero samples are skipped.
    while (in_chunk_ >= chunk_samples_) {
        if (chunk_ >= track_.chunk_offsets.size()) return Step::tables_short;
        // first_chunk counts from 1. With entries {first_chunk 1: 4 samples, 3: 2 samples}, chunks
        // 1 and 2 get 4 samples each and chunk 3 onward get 2.
        const uint64_t chunk_number = chunk_ + 1;
        const std::vector<StscBox::SStsc>& entries = track_.sample_to_chunks;
        while (chunk_entry_ + 1 < entries.size() &&
               entries[chunk_entry_ + 1].first_chunk <= chunk_number) {
            ++chunk_entry_;
        }
        chunk_samples_ = entries[chunk_entry_].samples_per_chunk;
        chunk_at_ = track_.chunk_offsets[chunk_];
        in_chunk_ = 0;
        ++chunk_;
    }
    // The samples of a chunk lie back to back: each starts where the one before it ended.
    sample.offset = chunk_at_;
    sample.size = track_.sample_size(table_sample_);
    chunk_at_ = saturating_add(chunk_at_, sample.size);
    ++in_chunk_;
    const uint32_t number = ++table_sample_;  // from 1, as "stss" counts

    sample.decode_time = decode_time_;
    const SttsBox::SStts* run = durations_.take();
    // Samples past the end of the table keep the last duration.
    const std::vector<SttsBox::SStts>& durations = track_.time_to_samples;
    advance_decode_time(run != nullptr ? run->sample_delta : durations.back().sample_delta);
    const CttsBox::SCtts* shift = offsets_.take();
    // Without "ctts", or past its end, the offset is 0.
    sample.composition_offset = shift != nullptr ? shift->offset : 0;

    while (next_key_ < key_samples_.size() && key_samples_[next_key_] < number) ++next_key_;
    sample.key = key_samples_.empty() ||
                 (next_key_ < key_samples_.size() && key_samples_[next_key_] == number);
    sample.fragment = 0;
    return Step::sample;
}

bool SampleSource::next_in_runs(TrackSample& sample) {
    const std::vector<TrackRun>& runs = track_.runs;
    const std::vector<uint32_t>& fields = track_.run_fields;
    while (run_ < runs.size()) {
        const TrackRun& run = runs[run_];
        // At a run's start its base decode time, if any, replaces the running time; the file
        // offset and the field index reset to the run's own.
        if (in_run_ == 0) {
            if (run.has_base_decode_time) decode_time_ = std::min(run.base_decode_time, kMaxTicks);
            run_at_ = run.data_offset;
            field_ = run.first_field;
            // Adds the whole run's time at once: 1000 samples of 512 ticks add 512000. The run is
            // left with in_run_ still 0.
            if ((run.flags & kTrunSampleFields) == 0 && run.defaults.size == 0) {
                // Empty samples of one duration (however many): only their time passes.
                uint64_t ticks = 0;
                if (__builtin_mul_overflow(uint64_t{run.sample_count}, run.defaults.duration,
                                           &ticks)) {
                    ticks = kMaxTicks;
                }
                advance_decode_time(ticks);
                ++run_;
                continue;
            }
        }
        // in_run_ goes back to 0 so the next run's setup runs.
        if (in_run_ >= run.sample_count) {
            ++run_;
            in_run_ = 0;
            continue;
        }
        const uint32_t index = in_run_++;
        uint32_t duration = run.defaults.duration;
        uint32_t size = run.defaults.size;
        // The first-sample flags override only index 0.
        uint32_t flags = index == 0 && (run.flags & kTrunFirstSampleFlags) ? run.first_sample_flags
                                                                           : run.defaults.flags;
        int64_t composition_offset = 0;
        // The box walk stored every field of every sample of the run.
        auto field = [&](uint32_t& value) {
            // A field missing from the stored list leaves the default in place.
            if (field_ < fields.size()) value = fields[field_++];
        };
        if (run.flags & kTrunDuration) field(duration);
        if (run.flags & kTrunSize) field(size);
        if (run.flags & kTrunFlags) field(flags);
        if (run.flags & kTrunCompositionOffset) {
            uint32_t raw = 0;
            field(raw);
            // With signed offsets, raw 0xFFFFFFFF becomes -1; otherwise it stays 4294967295.
            composition_offset = run.signed_offsets ? int64_t{static_cast<int32_t>(raw)} : raw;
        }
        sample.offset = run_at_;
        sample.size = size;
        sample.decode_time = decode_time_;
        sample.composition_offset = composition_offset;
        sample.key = (flags & kSampleIsNonSync) == 0;
        sample.fragment = run.fragment;
        run_at_ = saturating_add(run_at_, size);
        advance_decode_time(duration);
        // An empty sample holds no frame; only its time passes.
        if (size == 0) continue;
        return true;
    }
    return false;
}

}  // namespace rimvault
