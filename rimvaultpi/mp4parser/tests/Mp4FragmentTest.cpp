// Fragmented files built by hand: runs with every combination of defaults and per-sample fields,
// decode times from "tfdt" or carried on, key flags, presentation offsets, and files that are
// hostile or cut short.

#include <chrono>

#include "rimvaultpi/mp4parser/tests/Mp4ConvertFixture.h"
#include "rimvaultpi/mp4parser/tests/Mp4FragmentBuilder.h"

namespace rimvault {
namespace converttest {
namespace {

constexpr uint32_t kNonSync = kSampleIsNonSync;
constexpr uint32_t kTick40 = 3600;  // 40 ms at 90 kHz

// The payload a sample becomes: its 4-byte NAL length turned into a start code.
Bytes annexb(Bytes sample) {
    sample[3] = 1;
    sample[0] = sample[1] = sample[2] = 0;
    return sample;
}

std::vector<Bytes> pick(const std::vector<Bytes>& all, std::initializer_list<size_t> which) {
    std::vector<Bytes> out;
    for (size_t i : which) out.push_back(all[i]);
    return out;
}

FragRun run_of(std::vector<Bytes> samples, uint32_t flags = kTrunDataOffset | kTrunSize) {
    FragRun r;
    r.samples = std::move(samples);
    r.flags = flags;
    return r;
}

FragTraf traf_of(std::vector<FragRun> runs, std::optional<uint64_t> decode_time = std::nullopt) {
    FragTraf t;
    t.runs = std::move(runs);
    t.decode_time = decode_time;
    return t;
}

struct FragCase {
    const char* name;
    FragmentedFile file;
    std::vector<size_t> stored;  // samples stored, in order
    std::vector<int64_t> decode_ms;
    std::vector<uint16_t> pts_offset_ms;  // empty: all 0
    std::vector<bool> keys;
};

TEST_F(Mp4Convert, FragmentRunsGiveEverySampleOnceWithItsTimeAndKeyFlag) {
    const std::vector<Bytes> s = numbered_samples(8);
    std::vector<FragCase> cases;
    {  // trex defaults, per-sample durations, the first sample a key frame by its own flags
        FragmentedFile f;
        f.tracks[0].trex = {1, 0, 0, kNonSync};
        FragRun r = run_of(pick(s, {0, 1, 2, 3}),
                           kTrunDataOffset | kTrunDuration | kTrunSize | kTrunFirstSampleFlags);
        r.durations = {kTick40, kTick40, 2 * kTick40, kTick40};
        f.fragments = {{traf_of({r}, 0)}};
        cases.push_back({"trex defaults, empty moov", f, {0, 1, 2, 3}, {0, 40, 80, 160}, {},
                         {true, false, false, false}});
    }
    {  // header defaults over trex's, an explicit base offset, a run continuing the one before,
       // per-sample flags
        FragmentedFile f;
        f.tracks[0].trex = {1, 9999, 0, 0};
        FragTraf t;
        t.tfhd_flags = kTfhdBaseDataOffset | kTfhdDefaultDuration | kTfhdDefaultFlags |
                       kTfhdDescriptionIndex;
        t.defaults = {1, 1800, 0, kNonSync};
        FragRun second = run_of(pick(s, {2, 3}), kTrunSize | kTrunFlags);
        second.sample_flags = {0, kNonSync};
        t.runs = {run_of(pick(s, {0, 1}), kTrunSize | kTrunFirstSampleFlags), second};
        f.fragments = {{t}};
        cases.push_back({"tfhd defaults and base offset", f, {0, 1, 2, 3}, {0, 20, 40, 60}, {},
                         {true, false, true, false}});
    }
    {  // decode times carried on without "tfdt", then a jump by "tfdt" (version 0)
        FragmentedFile f;
        f.tracks[0].trex = {1, kTick40, 0, 0};
        FragTraf jump = traf_of({run_of(pick(s, {4}))}, 900000);
        jump.tfdt_version = 0;
        f.fragments = {{traf_of({run_of(pick(s, {0, 1}))}, 0)},
                       {traf_of({run_of(pick(s, {2, 3}))})},
                       {jump}};
        cases.push_back({"decode times from tfdt or carried on", f, {0, 1, 2, 3, 4},
                         {0, 40, 80, 120, 10000}, {}, {true, true, true, true, true}});
    }
    {  // the first samples in the movie box, the rest in a fragment
        FragmentedFile f;
        f.tracks[0].moov_samples = pick(s, {0, 1, 2});
        f.tracks[0].trex = {1, kTick40, 0, kNonSync};
        f.fragments = {{traf_of({run_of(pick(s, {3, 4}))})}};
        cases.push_back({"samples in the moov, then fragments", f, {0, 1, 2, 3, 4},
                         {0, 40, 80, 120, 160}, {}, {true, false, false, false, false}});
    }
    {  // signed offsets (version 1): one before its decode time, one too far ahead for 16 bits
        FragmentedFile f;
        f.tracks[0].trex = {1, kTick40, 0, 0};
        FragRun r = run_of(pick(s, {0, 1, 2, 3, 4, 5}),
                           kTrunDataOffset | kTrunSize | kTrunCompositionOffset);
        r.version = 1;
        r.composition_offsets = {kTick40, 3 * kTick40, 0, 0, uint32_t(-int32_t(kTick40)),
                                 70 * 90000};
        f.fragments = {{traf_of({r}, 0)}};
        cases.push_back({"composition offsets", f, {0, 1, 2, 3, 4, 5}, {0, 40, 80, 120, 160, 200},
                         {40, 120, 0, 0, 0, 65535}, std::vector<bool>(6, true)});
    }
    {  // a fragment of no samples, one second long
        FragmentedFile f;
        f.tracks[0].trex = {1, kTick40, 0, 0};
        FragTraf gap;
        gap.tfhd_flags = kTfhdDurationIsEmpty | kTfhdDefaultDuration;
        gap.defaults.duration = 90000;
        f.fragments = {{traf_of({run_of(pick(s, {0, 1}))}, 0)}, {gap},
                       {traf_of({run_of(pick(s, {2}))})}};
        cases.push_back({"duration-is-empty fragment", f, {0, 1, 2}, {0, 40, 1080}, {},
                         {true, true, true}});
    }
    {  // a traf of a track the movie does not have, and one of zero-size samples by the
       // billion between real ones
        FragmentedFile f;
        f.tracks[0].trex = {1, kTick40, 0, 0};
        FragTraf stranger = traf_of({run_of(pick(s, {5}))});
        stranger.track_id = 9;
        FragTraf empty;
        empty.tfhd_flags = kTfhdDefaultBaseIsMoof | kTfhdDefaultSize | kTfhdDefaultDuration;
        empty.defaults = {0, 1, 0, 0};
        FragRun nothing = run_of({}, kTrunDataOffset);
        nothing.count = 4000000000u;
        empty.runs = {nothing, run_of(pick(s, {1}))};
        f.fragments = {{stranger, traf_of({run_of(pick(s, {0}))}, 0)}, {empty}};
        cases.push_back({"unknown track, empty samples", f, {0, 1}, {0, 44444484}, {},
                         {true, true}});
    }

    for (const FragCase& c : cases) {
        SCOPED_TRACE(c.name);
        log.lines.clear();
        const auto began = std::chrono::steady_clock::now();
        ASSERT_EQ(convert(c.file.build(), true, 1000000000), 0) << log.all();
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
        ASSERT_EQ(frames().size(), c.stored.size()) << log.all();
        for (size_t i = 0; i < c.stored.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(frames()[i].bytes, annexb(s[c.stored[i]]));
            EXPECT_EQ(frames()[i].time_ms - 1000000000000, c.decode_ms[i]);
            EXPECT_EQ(frames()[i].pts_offset_ms, c.pts_offset_ms.empty() ? 0 : c.pts_offset_ms[i]);
            EXPECT_EQ(frames()[i].key, c.keys[i]);
        }
        // The offsets reach the packets' presentation stamps.
        std::vector<PsPacket> packets;
        ASSERT_TRUE(read_ps_media(parser->ps_path(), packets));
        ASSERT_EQ(packets.size(), c.stored.size());
        for (size_t i = 0; i < packets.size(); ++i) {
            EXPECT_EQ(packets[i].pts_ms_of_day - packets[i].ms_of_day,
                      c.pts_offset_ms.empty() ? 0u : c.pts_offset_ms[i]) << i;
        }
        boost::filesystem::remove_all(dir / "out");
    }
}

TEST_F(Mp4Convert, TrackFragmentsFindTheirTrackAndDataByTrackId) {
    const std::vector<Bytes> s = numbered_samples(6);
    FragmentedFile f;
    FragTrack second;
    second.track_id = 7;
    f.tracks = {FragTrack{}, second};
    // Track 7's fragment first; track 1's data follows it, found from where track 7's ended.
    FragTraf of7 = traf_of({run_of(pick(s, {3, 4}))}, 0);
    of7.track_id = 7;
    of7.tfhd_flags = 0;
    FragTraf of1 = traf_of({run_of(pick(s, {0, 1}), kTrunSize), run_of(pick(s, {2}))}, 0);
    of1.tfhd_flags = 0;
    f.fragments = {{of7, of1}};
    ASSERT_EQ(convert(f.build()), 0) << log.all();
    ASSERT_EQ(frames().size(), 5u);
    const size_t expected[] = {0, 1, 2, 3, 4};
    const uint16_t channels[] = {0, 0, 0, 1, 1};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(frames()[i].bytes, annexb(s[expected[i]])) << i;
        EXPECT_EQ(frames()[i].channel, channels[i]) << i;
    }
}

// Files cut short in their last fragment keep every whole frame and succeed; runs that do not
// fit their box or point outside the file never crash or allocate from their counts.
TEST_F(Mp4Convert, HostileAndCutFragments) {
    const std::vector<Bytes> s = numbered_samples(8);
    auto two_fragments = [&] {
        FragmentedFile f;
        f.tracks[0].trex = {1, kTick40, 0, 0};
        f.fragments = {{traf_of({run_of(pick(s, {0, 1, 2}))}, 0)},
                       {traf_of({run_of(pick(s, {3, 4, 5}))})}};
        return f;
    };
    const Bytes whole = two_fragments().build();
    // Where the second moof and its samples lie.
    size_t second_moof = 0;
    for (size_t pos = 0, moofs = 0; pos + 8 <= whole.size();) {
        const size_t size = size_t(whole[pos]) << 24 | size_t(whole[pos + 1]) << 16 |
                            size_t(whole[pos + 2]) << 8 | whole[pos + 3];
        if (std::string(whole.begin() + long(pos) + 4, whole.begin() + long(pos) + 8) == "moof" &&
            ++moofs == 2) {
            second_moof = pos;
        }
        pos += size;
    }
    ASSERT_NE(second_moof, 0u);
    const size_t samples_end = whole.size();  // the second mdat ends the file
    const size_t fourth_sample = samples_end - s[3].size() - s[4].size() - s[5].size();

    struct Case {
        const char* name;
        Bytes file;
        int result;
        size_t frames;
        const char* line;  // a log line the conversion writes
    };
    std::vector<Case> cases = {
        {"cut inside the last moof", Bytes(whole.begin(), whole.begin() + long(second_moof) + 40),
         0, 3, "File ends inside a movie fragment; 0 frames stored from it.\n"},
        {"cut inside the last mdat",
         Bytes(whole.begin(), whole.begin() + long(fourth_sample + s[3].size() + 2)), 0, 4,
         "File ends inside a movie fragment; 1 frames stored from it.\n"},
    };
    {
        FragmentedFile f = two_fragments();
        f.fragments[1][0].runs[0].count = 100000;  // entries for 3 only
        cases.push_back({"trun count past its box", f.build(), 0, 3,
                         "Ignoring malformed box : trun\n"});
    }
    {
        FragmentedFile f = two_fragments();
        f.fragments[0][0].runs[0].offset_shift = 1000000;
        cases.push_back({"data past the file, not the last fragment", f.build(), 3, 0,
                         "Track fragment locates samples past the end of the file. Aborting "
                         "parsing of mp4 container.\n"});
    }
    {
        FragmentedFile f = two_fragments();
        f.fragments[1][0].runs[0].offset_shift = -1000000;
        cases.push_back({"data offset before the file", f.build(), 0, 3,
                         "Ignoring malformed box : trun\n"});
    }
    {  // samples of one default size, more of them than the file holds
        const std::vector<Bytes> same(4, nal_sample({nal(0x65, 6, 0x33)}));
        FragmentedFile f;
        FragTraf t = traf_of({run_of(same, kTrunDataOffset)}, 0);
        t.tfhd_flags |= kTfhdDefaultSize;
        t.defaults.size = uint32_t(same[0].size());
        t.runs[0].count = 3000000000u;
        f.fragments = {{t}};
        cases.push_back({"default-size run past the file's end", f.build(), 0, 4,
                         "File ends inside a movie fragment; 4 frames stored from it.\n"});
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.lines.clear();
        EXPECT_EQ(convert(c.file), c.result) << log.all();
        EXPECT_EQ(frames().size(), c.frames);
        for (size_t i = 0; i < frames().size() && c.frames == 3; ++i) {
            EXPECT_EQ(frames()[i].bytes, annexb(s[i]));
        }
        EXPECT_TRUE(log.has(c.result == 0 ? kInfo : kError, c.line)) << log.all();
    }
}

}  // namespace
}  // namespace converttest
}  // namespace rimvault
