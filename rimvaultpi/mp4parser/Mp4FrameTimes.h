#pragma once
// The time of each frame of one track, from the track's own time base: the decode time of each
// sample (the sum of the "stts" durations before it, in the "mdhd" time scale), shifted by the
// track's edit list. A packet is dated at its sample's decode time, so the packets stay in decode
// order; the first stored frame is dated at the clip start (plus the delay of a leading empty
// edit).
//
// Edit lists handled: one edit, or one empty edit followed by one edit, each at normal rate.
// Samples presented before the edit's media time are not stored. Any other edit list is not
// applied (the frames get their plain decode times) and note() says so.
//
// A track without a media time scale keeps the period from the movie header that the converter
// used before it read the track's own time base.

#include <cstdint>
#include <string>
#include <vector>

#include "rimvaultpi/mp4parser/Mp4Parser.h"

namespace rimvault {

class FrameTimes {
  public:
    // `movie_timescale` is the movie header's (0 when unknown); `header_period` the frame
    // period in seconds derived from the movie header, for a track without its own time scale.
    FrameTimes(const Mp4Parser::sample_tables& track, uint32_t movie_timescale,
               long double header_period);

    // Steps to the next sample in decode order. False when that sample is not stored (it is
    // presented before the edit); else `offset_ms` is its time in milliseconds from the clip
    // start.
    bool next(int64_t& offset_ms);

    // A line for the log when the edit list could not be applied; empty otherwise.
    const std::string& note() const { return note_; }

    // `ticks` of a time scale of `timescale` per second in milliseconds, rounded to the
    // nearest (halves up); saturates far beyond any recording's length. REQUIRES: timescale > 0.
    static int64_t ticks_to_ms(uint64_t ticks, uint32_t timescale);

  private:
    // Runs of equal values, walked one sample at a time.
    template <typename Run>
    struct Cursor {
        const std::vector<Run>* runs = nullptr;
        size_t index = 0;
        uint32_t used = 0;  // samples of runs[index] passed
        // The run of the current sample, or nullptr past the table's end; then steps on.
        const Run* take() {
            while (index < runs->size() && used >= (*runs)[index].sample_count) {
                ++index;
                used = 0;
            }
            if (index >= runs->size()) return nullptr;
            ++used;
            return &(*runs)[index];
        }
    };

    const Mp4Parser::sample_tables& track_;
    long double header_period_;
    long double period_ = 0;  // seconds per sample when "stts" has a single entry
    bool own_time_base_ = false;
    bool cut_ = false;          // samples presented before `cut_time_` are not stored
    int64_t cut_time_ = 0;      // media time scale
    int64_t delay_ms_ = 0;      // of a leading empty edit
    uint64_t decode_time_ = 0;  // of the next sample
    uint32_t sample_ = 0;       // number of the next sample, from 0
    bool started_ = false;      // the first stored sample has been met
    uint32_t first_sample_ = 0;
    uint64_t first_decode_time_ = 0;
    Cursor<SttsBox::SStts> durations_;
    Cursor<CttsBox::SCtts> offsets_;
    std::string note_;
};

}  // namespace rimvault
