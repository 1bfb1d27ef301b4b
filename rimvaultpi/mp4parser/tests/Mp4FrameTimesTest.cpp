// Frame times from each track's own time base: decode times from "stts" in the "mdhd" time
// scale, shifted by the edit list, read back from the PS recording.

#include <cmath>

#include "rimvaultpi/common/CivilDate.h"
#include "rimvaultpi/mp4parser/Mp4FrameTimes.h"
#include "rimvaultpi/mp4parser/tests/Mp4ConvertFixture.h"
#include "rimvaultpi/psfile/tests/PSReadBack.h"

namespace rimvault {
namespace converttest {
namespace {

constexpr uint32_t kStart = 1000000000;
constexpr int64_t kStartMs = int64_t{kStart} * 1000;

// A video track with its own time base, edits and composition offsets, and optionally an audio
// track of another length; samples in one chunk.
struct TimedFile {
    size_t samples = 10;
    uint32_t media_timescale = 90000;
    std::vector<std::pair<uint32_t, uint32_t>> durations;  // stts runs
    std::vector<std::pair<uint32_t, uint32_t>> offsets;    // ctts runs (none when empty)
    std::vector<Edit> edits;                               // elst (none when empty)
    std::vector<uint32_t> keys;                            // stss (every frame when empty)
    bool own_time_base = true;                             // mdhd present
    uint32_t movie_duration = 0;                           // ms; 0: the video's length
    uint32_t audio_ms = 0;                                 // an audio track of this length

    uint64_t video_ticks() const {
        uint64_t t = 0;
        for (const auto& r : durations) t += uint64_t{r.first} * r.second;
        return t;
    }
    Bytes build() const {
        const Bytes head = ftyp();
        Bytes media = Bytes(3, 0xEE);
        const uint32_t chunk = uint32_t(head.size() + 8 + media.size());
        std::vector<uint32_t> sizes;
        for (const Bytes& s : numbered_samples(samples)) {
            media = Cat({media, s});
            sizes.push_back(uint32_t(s.size()));
        }
        Bytes stts_payload = Be32(uint32_t(durations.size()));
        for (const auto& r : durations) stts_payload = Cat({stts_payload, Be32(r.first), Be32(r.second)});
        Bytes tables = Cat({stsd({sample_entry("avc1", 320, 240)}), box("stts", full(stts_payload)),
                            stsc({{1, uint32_t(samples)}}), stsz(sizes), stco({chunk})});
        if (!offsets.empty()) tables = Cat({tables, ctts(offsets)});
        if (!keys.empty()) tables = Cat({tables, stss(keys)});
        const uint32_t video_ms =
            uint32_t(video_ticks() * 1000 / (media_timescale ? media_timescale : 1));
        Bytes mdia = own_time_base ? mdhd(media_timescale, uint32_t(video_ticks())) : Bytes{};
        mdia = Cat({mdia, hdlr("vide"), box("minf", box("stbl", tables))});
        Bytes video = box("trak", Cat({edits.empty() ? Bytes{} : elst(edits), box("mdia", mdia)}));
        Bytes moov_children = video;
        if (audio_ms != 0) {
            // 1024-sample AAC frames at 48 kHz, in the same mdat bytes (never read).
            const uint32_t frames = audio_ms * 48 / 1024;
            Bytes audio_tables =
                Cat({stsd({box("mp4a", Bytes(28, 0))}), stts({{frames, 1024}}),
                     stsc({{1, frames}}), stsz(std::vector<uint32_t>(frames, 0)), stco({chunk})});
            moov_children = Cat({moov_children,
                                 box("trak", box("mdia", Cat({mdhd(48000, frames * 1024),
                                                              hdlr("soun"),
                                                              box("minf", box("stbl", audio_tables))})))});
        }
        const uint32_t movie = movie_duration ? movie_duration : std::max(video_ms, audio_ms);
        return Cat({head, box("mdat", media), box("moov", Cat({mvhd(1000, movie), moov_children}))});
    }
};

int64_t packet_time_ms(const _PSFILE_PACKET& p) {
    const unsigned year = 2000 + (p.packedDate >> 9);
    const int64_t days = kiv::DaysFromCivil(year, (p.packedDate >> 5) & 15u, p.packedDate & 31u);
    return days * 86400000 + p.msOfDay;
}

// Times (ms since 1970) and payloads of the packets of a PS recording, in file order.
bool read_back(const std::string& path, std::vector<int64_t>& times, std::vector<Bytes>& payloads) {
    CPSFile reader;
    if (reader.Open(path.c_str()) != 0) return false;
    std::vector<uint8_t> buffer(4096);
    return pstest::ReadEveryPacket(reader, buffer, [&](const _PSFILE_PACKET& packet) {
        times.push_back(packet_time_ms(packet));
        payloads.emplace_back(packet.payload, packet.payload + packet.payloadSize);
    });
}

struct TimeCase {
    const char* name;
    TimedFile file;
    size_t first_stored;           // number of the first sample stored
    std::vector<double> expected;  // seconds from the start, one per stored sample
    bool edit_note;                // the edit list is not applied, and the log says so
};

std::vector<double> every(double period, size_t count, double from = 0) {
    std::vector<double> out;
    for (size_t i = 0; i < count; ++i) out.push_back(from + period * double(i));
    return out;
}

TimedFile with(std::vector<std::pair<uint32_t, uint32_t>> durations, size_t samples) {
    TimedFile f;
    f.durations = std::move(durations);
    f.samples = samples;
    return f;
}

TEST_F(Mp4Convert, FrameTimesFromTheTracksOwnTimeBase) {
    std::vector<TimeCase> cases;
    {  // 10 s of video at 25 frames/s, 12.5 s of audio: the movie is longer than the video.
        TimedFile f = with({{250, 3600}}, 250);
        f.audio_ms = 12500;
        cases.push_back({"audio longer than video", f, 0, every(0.04, 250), false});
    }
    // 25 then 12.5 then 50 frames/s.
    cases.push_back({"variable frame rate", with({{3, 3600}, {3, 7200}, {2, 1800}}, 8), 0,
                     {0, 0.04, 0.08, 0.12, 0.2, 0.28, 0.36, 0.38}, false});
    // Frames 5 to 9 missing after the fifth: its duration spans the gap.
    cases.push_back({"dropped frames", with({{4, 3600}, {1, 18000}, {5, 3600}}, 10), 0,
                     {0, 0.04, 0.08, 0.12, 0.16, 0.36, 0.40, 0.44, 0.48, 0.52}, false});
    {  // The edit starts one second into the media: 25 frames are not shown.
        TimedFile f = with({{50, 3600}}, 50);
        f.edits = {{1000, 90000}};
        cases.push_back({"edit cuts the first second", f, 25, every(0.04, 25), false});
    }
    {  // The same cut over a variable frame rate (decode times, not a period).
        TimedFile f = with({{5, 9000}, {10, 3600}}, 15);
        f.edits = {{400, 45000}};
        cases.push_back({"edit cut, variable rate", f, 5, every(0.04, 10), false});
    }
    {  // The cut falls between key frames: the frames from the key frame before it are stored,
       // those the edit hides dated before the clip start, so that the first shown ones decode.
        TimedFile f = with({{50, 3600}}, 50);
        f.edits = {{1000, 90000}};
        f.keys = {1, 11, 21, 31, 41};
        cases.push_back({"edit cut between key frames", f, 20, every(0.04, 30, -0.2), false});
    }
    {  // The same over a variable frame rate.
        TimedFile f = with({{5, 9000}, {10, 3600}}, 15);
        f.edits = {{400, 45000}};
        f.keys = {1, 4};
        std::vector<double> expected = {-0.2, -0.1};
        for (double t : every(0.04, 10)) expected.push_back(t);
        cases.push_back({"edit cut between key frames, variable rate", f, 3, expected, false});
    }
    {  // Half a second of nothing before the track.
        TimedFile f = with({{10, 3600}}, 10);
        f.edits = {{500, -1}, {400, 0}};
        cases.push_back({"empty edit delays the track", f, 0, every(0.04, 10, 0.5), false});
    }
    {  // Composition two frames after decoding, the edit hiding that shift: nothing is cut, and
       // packets carry their decode times measured from the first presented frame, so the first
       // one decoded is two frames before the clip start.
        TimedFile f = with({{6, 3600}}, 6);
        f.offsets = {{1, 7200}, {1, 10800}, {2, 3600}, {1, 10800}, {1, 7200}};
        f.edits = {{240, 7200}};
        cases.push_back({"composition offsets", f, 0, every(0.04, 6, -0.08), false});
    }
    {  // Three edits: not applied; plain decode times.
        TimedFile f = with({{3, 3600}, {3, 7200}}, 6);
        f.edits = {{100, -1}, {40, 0}, {40, 7200}};
        cases.push_back({"edit list too complex", f, 0, {0, 0.04, 0.08, 0.12, 0.2, 0.28}, true});
    }

    for (const TimeCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(convert(c.file.build(), true, kStart), 0) << log.all();
        std::vector<int64_t> times;
        std::vector<Bytes> payloads;
        ASSERT_TRUE(read_back(parser->ps_path(), times, payloads));
        ASSERT_EQ(times.size(), c.expected.size());
        const std::vector<Bytes> samples = numbered_samples(c.file.samples);
        for (size_t i = 0; i < times.size(); ++i) {
            EXPECT_NEAR(double(times[i] - kStartMs), c.expected[i] * 1000, 1.0) << i;
            // Sample bytes behind their start code.
            Bytes expected_payload = samples[c.first_stored + i];
            expected_payload[3] = 1;
            EXPECT_TRUE(payloads[i] == expected_payload) << i;
        }
        EXPECT_EQ(log.all().find("Edit list of") != std::string::npos, c.edit_note) << log.all();
    }
}

// A constant-rate track (one "stts" entry, no edit or one from 0 over the whole track) is dated
// as before its own time base was read: frame number times the movie header's period, and the
// recording's bytes do not change.
TEST_F(Mp4Convert, ConstantRateFramesKeepThePeriodOfTheMovieHeader) {
    struct Rate {
        uint32_t timescale, delta;
        size_t samples;
    };
    for (const Rate& r : {Rate{90000, 3600, 60}, Rate{15360, 512, 90}, Rate{12288, 512, 48},
                          Rate{15360, 256, 120}, Rate{1000, 7, 100}}) {
        SCOPED_TRACE(r.timescale / double(r.delta));
        TimedFile f = with({{uint32_t(r.samples), r.delta}}, r.samples);
        f.media_timescale = r.timescale;
        const uint64_t ticks = f.video_ticks();
        ASSERT_EQ(ticks * 1000 % r.timescale, 0u);  // the movie header holds the exact length
        const uint32_t movie_ms = uint32_t(ticks * 1000 / r.timescale);

        f.own_time_base = false;  // the tables the converter read before
        ASSERT_EQ(convert(f.build(), true, kStart), 0) << log.all();
        const Bytes media = ReadAll(parser->ps_path());
        const Bytes index = ReadAll(parser->ps_path() + "i");
        const long double period =
            static_cast<long double>(movie_ms) / (1000.0L * static_cast<long double>(r.samples));
        for (size_t i = 0; i < frames().size(); ++i) {
            ASSERT_EQ(frames()[i].time_ms,
                      kStartMs + std::llround(static_cast<long double>(i) * period * 1000.0L));
        }
        for (const std::vector<Edit>& edits :
             {std::vector<Edit>{}, std::vector<Edit>{{movie_ms, 0}}}) {
            f.own_time_base = true;
            f.edits = edits;
            boost::filesystem::remove_all(dir / "out");
            ASSERT_EQ(convert(f.build(), true, kStart), 0) << log.all();
            EXPECT_TRUE(ReadAll(parser->ps_path()) == media);
            EXPECT_TRUE(ReadAll(parser->ps_path() + "i") == index);
        }
    }
}

TEST(FrameTimes, TicksToMillisecondsRoundsAndSaturates) {
    EXPECT_EQ(FrameTimes::ticks_to_ms(0, 90000), 0);
    EXPECT_EQ(FrameTimes::ticks_to_ms(45, 90000), 1);  // half a millisecond rounds up
    EXPECT_EQ(FrameTimes::ticks_to_ms(44, 90000), 0);
    EXPECT_EQ(FrameTimes::ticks_to_ms(uint64_t{90000} * 86400 * 365 + 3600, 90000),
              int64_t{86400} * 365 * 1000 + 40);
    const int64_t far = FrameTimes::ticks_to_ms(UINT64_MAX, 1);
    EXPECT_GT(far, int64_t{1} << 40);
    EXPECT_EQ(FrameTimes::ticks_to_ms(UINT64_MAX, 1000), far);  // saturated, no wrap
}

}  // namespace
}  // namespace converttest
}  // namespace rimvault
