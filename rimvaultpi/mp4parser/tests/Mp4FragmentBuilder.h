#pragma once
// Builds fragmented MP4 fixtures: a movie box with one or more video tracks (samples in it or
// not) and "mvex" defaults, then movie fragments, each followed by the media data of its runs.

#include <optional>

#include "rimvaultpi/box/FragmentBoxes.h"
#include "rimvaultpi/mp4parser/tests/Mp4BoxBuilder.h"

namespace rimvault::test {

struct FragRun {
    std::vector<Bytes> samples;
    uint32_t flags = kTrunDataOffset | kTrunSize;  // "trun" flags
    uint8_t version = 0;
    uint32_t first_sample_flags = 0;
    std::vector<uint32_t> durations, sample_flags, composition_offsets;  // per sample, if flagged
    uint32_t count = 0;       // the count written; 0: the number of samples
    int64_t offset_shift = 0;  // added to the data offset written
};

struct FragTraf {
    uint32_t track_id = 1;
    uint32_t tfhd_flags = kTfhdDefaultBaseIsMoof;
    FragmentDefaults defaults;  // written as the tfhd flags say
    std::optional<uint64_t> decode_time;
    uint8_t tfdt_version = 1;
    std::vector<FragRun> runs;
};

struct FragTrack {
    uint32_t track_id = 1;
    FragmentDefaults trex;  // duration, size, flags
    std::vector<Bytes> moov_samples;  // in the movie box's tables, one chunk, key first
    uint32_t moov_delta = 3600;
};

struct FragmentedFile {
    uint32_t timescale = 90000;
    std::vector<FragTrack> tracks = {FragTrack{}};
    std::vector<std::vector<FragTraf>> fragments;  // each: the track fragments of one moof

    Bytes build() const {
        const Bytes head = ftyp();
        // Samples listed in the movie box go into an mdat before it, one chunk per track.
        Bytes moov_media;
        Bytes traks;
        Bytes trexes;
        for (const FragTrack& t : tracks) {
            const Bytes entry = sample_entry("avc1", 320, 240);
            Bytes tables;
            if (t.moov_samples.empty()) {
                tables = empty_tables(entry);
            } else {
                const uint32_t chunk = uint32_t(head.size() + 8 + moov_media.size());
                std::vector<uint32_t> sizes;
                for (const Bytes& s : t.moov_samples) {
                    moov_media = Cat({moov_media, s});
                    sizes.push_back(uint32_t(s.size()));
                }
                const uint32_t n = uint32_t(sizes.size());
                tables = Cat({stsd({entry}), stts({{n, t.moov_delta}}), stss({1}), stsc({{1, n}}),
                              stsz(sizes), stco({chunk})});
            }
            const Bytes mdia = box("mdia", Cat({mdhd(timescale, 0), hdlr("vide"),
                                                box("minf", box("stbl", tables))}));
            traks = Cat({traks, box("trak", Cat({tkhd(t.track_id), mdia}))});
            trexes = Cat({trexes, trex(t.track_id, t.trex.duration, t.trex.size, t.trex.flags)});
        }
        Bytes file = Cat({head, moov_media.empty() ? Bytes{} : box("mdat", moov_media),
                          box("moov", Cat({mvhd(1000, 0), traks, box("mvex", trexes)}))});
        uint32_t sequence = 0;
        for (const std::vector<FragTraf>& trafs : fragments) {
            // The moof's size does not depend on the offsets in it: build it twice.
            Bytes moof = fragment(trafs, ++sequence, 0, 0);
            moof = fragment(trafs, sequence, file.size(), file.size() + moof.size() + 8);
            Bytes media;
            for (const FragTraf& t : trafs) {
                for (const FragRun& r : t.runs) {
                    for (const Bytes& s : r.samples) media = Cat({media, s});
                }
            }
            file = Cat({file, moof, box("mdat", media)});
        }
        return file;
    }

  private:
    // One moof at `moof_start` whose data starts at `data_start`.
    static Bytes fragment(const std::vector<FragTraf>& trafs, uint32_t sequence,
                          uint64_t moof_start, uint64_t data_start) {
        Bytes children = box("mfhd", full(Be32(sequence)));
        uint64_t at = data_start;  // where the next run's samples are
        for (const FragTraf& t : trafs) {
            const uint32_t f = t.tfhd_flags;
            const uint64_t base = (f & kTfhdBaseDataOffset) ? at
                                  : (f & kTfhdDefaultBaseIsMoof) || &t == &trafs.front()
                                      ? moof_start
                                      : at;
            Bytes tfhd = Be32(t.track_id);
            if (f & kTfhdBaseDataOffset) tfhd = Cat({tfhd, Be64(base)});
            if (f & kTfhdDescriptionIndex) tfhd = Cat({tfhd, Be32(1)});
            if (f & kTfhdDefaultDuration) tfhd = Cat({tfhd, Be32(t.defaults.duration)});
            if (f & kTfhdDefaultSize) tfhd = Cat({tfhd, Be32(t.defaults.size)});
            if (f & kTfhdDefaultFlags) tfhd = Cat({tfhd, Be32(t.defaults.flags)});
            Bytes traf = box("tfhd", full(tfhd, f));
            if (t.decode_time) {
                traf = Cat({traf, t.tfdt_version == 1
                                      ? box("tfdt", full(Be64(*t.decode_time), 0x01000000))
                                      : box("tfdt", full(Be32(uint32_t(*t.decode_time))))});
            }
            for (const FragRun& r : t.runs) {
                const size_t n = r.samples.size();
                Bytes trun = Be32(r.count != 0 ? r.count : uint32_t(n));
                if (r.flags & kTrunDataOffset) {
                    trun = Cat({trun, Be32(uint32_t(int64_t(at - base) + r.offset_shift))});
                }
                if (r.flags & kTrunFirstSampleFlags) trun = Cat({trun, Be32(r.first_sample_flags)});
                for (size_t i = 0; i < n; ++i) {
                    if (r.flags & kTrunDuration) trun = Cat({trun, Be32(r.durations.at(i))});
                    if (r.flags & kTrunSize) trun = Cat({trun, Be32(uint32_t(r.samples[i].size()))});
                    if (r.flags & kTrunFlags) trun = Cat({trun, Be32(r.sample_flags.at(i))});
                    if (r.flags & kTrunCompositionOffset) {
                        trun = Cat({trun, Be32(r.composition_offsets.at(i))});
                    }
                    at += r.samples[i].size();
                }
                traf = Cat({traf, box("trun", full(trun, uint32_t(r.version) << 24 | r.flags))});
            }
            children = Cat({children, box("traf", traf)});
        }
        return box("moof", children);
    }
};

}  // namespace rimvault::test
