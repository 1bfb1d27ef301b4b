#pragma once
// What the conversion tests share: hand-built MP4 files and a fixture that converts them with
// a converter recording its frames.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <set>
#include <string>

#include "rimvaultpi/mp4parser/Mp4Parser.h"
#include "rimvaultpi/mp4parser/Mp4Time.h"
#include "rimvaultpi/mp4parser/RecordingFiles.h"
#include "rimvaultpi/mp4parser/tests/Mp4BoxBuilder.h"
#include "rimvaultpi/mp4parser/tests/Mp4TestSupport.h"
#include "rimvaultpi/psfile/PSFile.h"

namespace rimvault {
namespace converttest {

using namespace test;

constexpr int kInfo = 25;
constexpr int kError = 75;

// A sample made of NAL units, each behind its 4-byte length.
inline Bytes nal_sample(std::initializer_list<Bytes> nals) {
    Bytes out;
    for (const Bytes& n : nals) out = Cat({out, Be32(uint32_t(n.size())), n});
    return out;
}

// A NAL unit of `type` and `length` bytes in all.
inline Bytes nal(uint8_t type, size_t length, uint8_t fill) {
    Bytes n(length, fill);
    if (length > 0) n[0] = type;
    return n;
}

// A small MP4 file: ftyp, the samples in an mdat (3 junk bytes before each chunk), then moov.
struct HandFile {
    std::vector<Bytes> samples;
    std::vector<uint32_t> chunks;  // samples per chunk, laid out in order
    std::vector<StscRun> runs;     // the sample-to-chunk table
    std::vector<uint32_t> keys;    // "stss" entries (no box when empty and !empty_stss)
    Bytes entry = sample_entry("avc1", 320, 240);
    const char* handler = "vide";
    uint32_t timescale = 1000;
    uint32_t duration = 0;          // 0: 40 ms per sample
    std::vector<uint32_t> sizes;    // overrides the sample sizes when not empty
    std::vector<uint32_t> offsets;  // overrides the chunk offsets when not empty

    Bytes build() const {
        const Bytes head = ftyp();
        Bytes media;
        std::vector<uint32_t> chunk_offsets;
        size_t next = 0;
        for (uint32_t count : chunks) {
            media = Cat({media, Bytes(3, 0xEE)});
            chunk_offsets.push_back(uint32_t(head.size() + 8 + media.size()));
            for (uint32_t i = 0; i < count && next < samples.size(); ++i) {
                media = Cat({media, samples[next++]});
            }
        }
        std::vector<uint32_t> sample_sizes = sizes;
        if (sample_sizes.empty()) {
            for (const Bytes& s : samples) sample_sizes.push_back(uint32_t(s.size()));
        }
        const uint32_t n = uint32_t(sample_sizes.size());
        Bytes tables = Cat({stsd({entry}), stts({{n, 1}})});
        if (!keys.empty()) tables = Cat({tables, stss(keys)});
        Bytes stsc_box = Be32(uint32_t(runs.size()));
        for (const StscRun& r : runs) {
            stsc_box = Cat({stsc_box, Be32(r.first_chunk), Be32(r.samples_per_chunk), Be32(1)});
        }
        tables = Cat({tables, box("stsc", full(stsc_box)), stsz(sample_sizes),
                      stco(offsets.empty() ? chunk_offsets : offsets)});
        const uint32_t total = duration != 0 ? duration : 40 * n;
        return Cat({head, box("mdat", media),
                    box("moov", Cat({mvhd(timescale, total), trak(tables, handler)}))});
    }
};

class Mp4Convert : public ::testing::Test {
  protected:
    // Converts `file` (written to a temporary MP4) with a converter that records the frames.
    int convert(const Bytes& file, bool real_ps = false, uint32_t start = 1000000000) {
        source = dir / "in.mp4";
        WriteAll(source, file);
        parser = std::make_unique<CapturingParser>(conversion_message(source, dir / "out", start),
                                                   log.poster());
        parser->fake_ps_file = !real_ps;
        return parser->parse();
    }
    const std::vector<CapturingParser::Captured>& frames() const { return parser->frames; }

    ScopedTimeZone zone{"UTC"};
    TempDir dir;
    std::string source;
    LogRecorder log;
    std::unique_ptr<CapturingParser> parser;
};

inline std::vector<Bytes> numbered_samples(size_t count) {
    std::vector<Bytes> samples;
    for (size_t i = 0; i < count; ++i) {
        samples.push_back(nal_sample({nal(0x65, 3 + i, uint8_t(i + 1))}));
    }
    return samples;
}

// `count` numbered samples in one chunk.
inline HandFile one_chunk_of(size_t count) {
    HandFile f;
    f.samples = numbered_samples(count);
    f.chunks = {uint32_t(count)};
    f.runs = {{1, uint32_t(count)}};
    return f;
}

}  // namespace converttest
}  // namespace rimvault
