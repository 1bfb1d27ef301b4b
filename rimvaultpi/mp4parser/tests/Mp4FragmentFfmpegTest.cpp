// Fragmented and B-frame files made by ffmpeg against ffprobe's view of them: every packet,
// its key flag, and its decode and presentation times, read back from the PS media file.

#include <algorithm>
#include <sstream>

#include "rimvaultpi/mp4parser/tests/Mp4ConvertFixture.h"

namespace rimvault {
namespace converttest {
namespace {

constexpr uint32_t kStart = 1457359509;  // 2016-03-07 14:05:09 UTC
constexpr double kStartMsOfDay = (14 * 3600 + 5 * 60 + 9) * 1000.0;

struct TimedProbe {
    double pts_ms = 0;
    double dts_ms = 0;
    bool key = false;
};

// ffprobe's decode and presentation times of every video packet (after the edit list).
std::vector<TimedProbe> probe_times(const std::string& file) {
    std::vector<TimedProbe> packets;
    TimedProbe p;
    probe_video_packet_fields(
        file, "pts_time,dts_time,flags", 0,
        [&](const std::string& key, const std::string& value) {
            if (key == "pts_time") p.pts_ms = std::stod(value) * 1000;
            if (key == "dts_time") p.dts_ms = std::stod(value) * 1000;
            if (key == "flags") p.key = value.find('K') != std::string::npos;
        },
        [&] {
            packets.push_back(p);
            p = TimedProbe();
        });
    return packets;
}

class Mp4FragmentFfmpeg : public Mp4Convert {
  protected:
    void SetUp() override {
        if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
    }
};

TEST_F(Mp4FragmentFfmpeg, EveryPacketAtFfprobesTimes) {
    struct Case {
        const char* name;
        size_t frames;
        bool composition;  // presented in another order than decoded
    };
    for (const Case& c : {Case{"frag", 50, false}, Case{"frag_empty", 50, false},
                          Case{"frag_moof", 50, false}, Case{"bframes", 50, true},
                          Case{"frag_bframes", 50, true}, Case{"frag_tiny", 30, true}}) {
        SCOPED_TRACE(c.name);
        log.lines.clear();
        const std::string file = media_file(c.name);
        ASSERT_FALSE(file.empty()) << "ffmpeg could not make " << c.name;
        const auto reference = reference_samples(file);
        const auto times = probe_times(file);
        ASSERT_EQ(reference.size(), c.frames);
        ASSERT_EQ(times.size(), c.frames);
        ASSERT_EQ(convert(ReadAll(file), true, kStart), 0) << log.all();
        for (const LogLine& l : log.lines) EXPECT_EQ(l.level, kInfo) << l.text;

        std::vector<PsPacket> packets;
        ASSERT_TRUE(read_ps_media(parser->ps_path(), packets));
        ASSERT_EQ(packets.size(), c.frames);
        bool reordered = false;
        for (size_t i = 0; i < packets.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(packets[i].payload, reference[i].annexb);
            EXPECT_EQ(packets[i].key, times[i].key);
            EXPECT_NEAR(double(packets[i].ms_of_day), kStartMsOfDay + times[i].dts_ms, 1.0);
            EXPECT_NEAR(double(packets[i].pts_ms_of_day), kStartMsOfDay + times[i].pts_ms, 1.0);
            EXPECT_GE(packets[i].pts_ms_of_day, packets[i].ms_of_day);
            reordered |= packets[i].pts_ms_of_day != packets[i].ms_of_day;
        }
        EXPECT_EQ(reordered, c.composition);
        boost::filesystem::remove_all(dir / "out");
    }
}

// A fragmented file cut anywhere after its movie box: every whole frame before the cut is
// stored, the conversion succeeds, and a cut inside a fragment is reported.
TEST_F(Mp4FragmentFfmpeg, CutAnywhereKeepsEveryWholeFrame) {
    const std::string name = "frag_empty";
    const Bytes file = ReadAll(media_file(name));
    const auto packets = probe_video_packets(media_file(name));
    const auto reference = reference_samples(media_file(name));
    ASSERT_EQ(packets.size(), 50u);
    // Where the top-level boxes start.
    std::vector<size_t> starts;
    size_t moov_end = 0;
    for (size_t pos = 0; pos + 8 <= file.size();) {
        starts.push_back(pos);
        const size_t size = size_t(file[pos]) << 24 | size_t(file[pos + 1]) << 16 |
                            size_t(file[pos + 2]) << 8 | file[pos + 3];
        ASSERT_GE(size, 8u);
        if (std::string(file.begin() + long(pos) + 4, file.begin() + long(pos) + 8) == "moov") {
            moov_end = pos + size;
        }
        pos += size;
    }
    ASSERT_NE(moov_end, 0u);
    for (size_t length = moov_end; length <= file.size(); length += 97) {
        SCOPED_TRACE(length);
        log.lines.clear();
        size_t whole = 0;
        while (whole < packets.size() && packets[whole].pos + packets[whole].size <= length) {
            ++whole;
        }
        const int result = convert(Bytes(file.begin(), file.begin() + long(length)));
        if (whole == 0) {
            ASSERT_NE(result, 3);  // nothing to store: no recording, but no abort either
            continue;
        }
        ASSERT_EQ(result, 0) << log.all();
        ASSERT_EQ(frames().size(), whole);
        for (size_t i = 0; i < whole; ++i) ASSERT_EQ(frames()[i].bytes, reference[i].annexb);
        // Inside a box whose header is whole: the file ends inside a fragment.
        const size_t box = *(std::upper_bound(starts.begin(), starts.end(), length) - 1);
        if (whole < packets.size() && length - box >= 8) {
            EXPECT_NE(log.all().find("File ends inside a movie fragment; "), std::string::npos)
                << log.all();
        }
    }
}

}  // namespace
}  // namespace converttest
}  // namespace rimvault
