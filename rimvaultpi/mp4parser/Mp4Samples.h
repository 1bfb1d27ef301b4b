#pragma once
// The samples of one track in decode order: first those of the movie box's tables, chunk by
// chunk, then those of each fragment's runs. Each comes with its place in the file, its decode
// time and composition offset in the track's media time scale, and whether it is a key frame.
// Nothing is kept per sample: the source steps through the tables as the file holds them.

#include <cstdint>
#include <vector>

#include "rimvaultpi/mp4parser/Mp4Parser.h"

namespace rimvault {

struct TrackSample {
    uint64_t offset = 0;  // in the file
    uint32_t size = 0;
    uint64_t decode_time = 0;
    int64_t composition_offset = 0;  // composition time minus decode time
    bool key = false;
    uint32_t fragment = 0;  // its movie fragment, counted from 1; 0 in the movie box's tables
};

class SampleSource {
  public:
    enum class Step {
        sample,        // `sample` is the next one
        end,           // every sample has been given
        tables_short,  // the movie box's chunks hold fewer samples than its size table
    };

    explicit SampleSource(const Mp4Parser::sample_tables& track);

    Step next(TrackSample& sample);

    // Whether the track has composition offsets ("ctts", or runs with their own).
    static bool has_composition_offsets(const Mp4Parser::sample_tables& track);

  private:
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

    Step next_in_tables(TrackSample& sample);
    bool next_in_runs(TrackSample& sample);
    void advance_decode_time(uint64_t ticks);

    const Mp4Parser::sample_tables& track_;
    uint64_t decode_time_ = 0;  // of the next sample

    // The movie box's tables.
    bool tables_done_;
    uint32_t table_count_ = 0;  // samples the size table lists
    uint32_t table_sample_ = 0;
    size_t chunk_ = 0;
    size_t chunk_entry_ = 0;     // current sample-to-chunk entry
    uint32_t in_chunk_ = 0;      // samples of the current chunk given
    uint32_t chunk_samples_ = 0; // samples of the current chunk
    uint64_t chunk_at_ = 0;      // file offset of the next sample of the chunk
    Cursor<SttsBox::SStts> durations_;
    Cursor<CttsBox::SCtts> offsets_;
    std::vector<uint32_t> key_samples_;  // sorted
    size_t next_key_ = 0;

    // The fragments' runs.
    size_t run_ = 0;
    uint32_t in_run_ = 0;     // samples of the current run given
    uint64_t run_at_ = 0;     // file offset of the next sample of the run
    size_t field_ = 0;        // next per-sample field
};

}  // namespace rimvault
