#pragma once
// The time of each frame of one track, from the track's own time base: each sample's decode time
// and composition offset (in the "mdhd" time scale, given sample by sample in decode order),
// shifted by the track's edit list. A packet is dated at its sample's decode time, so the packets
// stay in decode order, and carries how much later its frame is presented.
//
// The first presented frame is dated at the clip start (plus the delay of a leading empty edit).
// Without composition offsets that is the first frame stored after the edit's media time (or the
// first of all); with them, times are measured from the presentation start: the earliest
// presentation time at or after the edit's media time (else the first stored sample's decode
// time), so frames decoded before the first presented one are dated a little earlier.
//
// Edit lists handled: one edit, or one empty edit followed by one edit, each at normal rate.
// Samples before the key frame that the first presented frame (at or after the edit's media time)
// is decoded from are not stored; those from that key frame on are, the ones the edit hides dated
// before the clip start, so that the first presented frames decode. Any other edit list is not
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

    // Steps to the next sample in decode order, of `decode_time` and `composition_offset` in
    // the media time scale. False when that sample is not stored (it is presented before the
    // edit); else `decode_ms` is its decode time in milliseconds from the clip start and
    // `pts_offset_ms` how much later it is presented (0 when it would be earlier, at most 65535).
    bool next(uint64_t decode_time, int64_t composition_offset, int64_t& decode_ms,
              uint16_t& pts_offset_ms);

    // A line for the log when the edit list could not be applied; empty otherwise.
    const std::string& note() const { return note_; }

    // `ticks` of a time scale of `timescale` per second in milliseconds, rounded to the
    // nearest (halves up); saturates far beyond any recording's length. REQUIRES: timescale > 0.
    static int64_t ticks_to_ms(uint64_t ticks, uint32_t timescale);

    // Signed ticks in milliseconds, rounded so that a later time never gets fewer.
    static int64_t signed_ticks_to_ms(int64_t ticks, uint32_t timescale);

  private:
    // Sets first_stored_, the first sample presented at or after the cut (first_sample_,
    // first_decode_time_) and the earliest presentation time at or after it.
    void find_presentation_start();

    const Mp4Parser::sample_tables& track_;
    long double header_period_;
    long double period_ = 0;  // seconds per sample of a constant-rate track in the movie box
    bool composition_ = false;  // the track has composition offsets
    bool own_time_base_ = false;
    bool cut_ = false;          // samples presented before `cut_time_` are not stored
    int64_t cut_time_ = 0;      // media time scale
    int64_t delay_ms_ = 0;      // of a leading empty edit
    uint32_t sample_ = 0;       // number of the next sample, from 0
    bool started_ = false;      // the first stored sample has been met
    uint32_t first_stored_ = 0;  // with an edit: number of the first sample stored
    int64_t presentation_start_ = 0;  // with an edit: the first presented frame's time
    uint32_t first_sample_ = 0;
    uint64_t first_decode_time_ = 0;
    std::string note_;
};

}  // namespace rimvault
