// One sample, one frame, on hand-built files: NAL lengths of every size, the parameter sets in
// front of H.264 and H.265 key frames, frames too large for a packet with those that depend on
// them, and the channels of H.264 and H.265 tracks in the recording.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "rimvaultpi/mp4parser/Mp4Parser.h"
#include "rimvaultpi/mp4parser/tests/Mp4BoxBuilder.h"
#include "rimvaultpi/mp4parser/tests/Mp4ConvertFixture.h"
#include "rimvaultpi/mp4parser/tests/Mp4TestSupport.h"
#include "rimvaultpi/psfile/PSFile.h"
#include "rimvaultpi/psfile/PSLayout.h"

namespace rimvault {
namespace {

using namespace converttest;

// NAL units, each behind a big-endian length of `length_size` bytes.
Bytes with_lengths(unsigned length_size, const std::vector<Bytes>& nals) {
    Bytes out;
    for (const Bytes& n : nals) {
        for (unsigned i = length_size; i-- > 0;) out.push_back(uint8_t(n.size() >> (8 * i)));
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}

// NAL units, each behind a start code.
Bytes with_start_codes(const std::vector<Bytes>& nals) {
    Bytes out;
    for (const Bytes& n : nals) out = Cat({out, Bytes{0, 0, 0, 1}, n});
    return out;
}

// H.265 NAL units start with a 2-byte header: the type in bits 1-6 of the first byte.
Bytes hevc_nal(unsigned type, size_t length, uint8_t fill) {
    Bytes n(length, fill);
    n[0] = uint8_t(type << 1);
    n[1] = 1;
    return n;
}

const Bytes kSps = {0x67, 0x42, 0xC0, 0x1E};
const Bytes kPps = {0x68, 0xCE};
const Bytes kVps265 = hevc_nal(32, 4, 0x0C);
const Bytes kSps265 = hevc_nal(33, 5, 0x0D);
const Bytes kPps265 = hevc_nal(34, 3, 0x0E);
const Bytes kH264ParameterSets = with_start_codes({kSps, kPps});
const Bytes kH265ParameterSets = with_start_codes({kVps265, kSps265, kPps265});
constexpr unsigned kIdrWRadl = 19, kCra = 21, kTrailR = 1, kPrefixSei = 39;

TEST_F(Mp4Convert, NalLengthsOfOneToFourBytesBecomeStartCodes) {
    struct Case {
        const char* format;
        unsigned length_size;
        size_t long_nal;  // the longest NAL unit the length size can give, up to 70 000 bytes
    };
    const Case cases[] = {
        {"avc1", 1, 255}, {"avc1", 2, 65535}, {"avc1", 3, 70000}, {"avc1", 4, 70000},
        {"hvc1", 1, 255}, {"hev1", 2, 65535}, {"hvc1", 3, 70000}, {"hev1", 4, 70000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.length_size));
        const bool h264 = c.format[0] == 'a';
        const Bytes key = h264 ? nal(0x65, 9, 1) : hevc_nal(kIdrWRadl, 9, 1);
        const Bytes other = h264 ? nal(0x41, c.long_nal, 2) : hevc_nal(kTrailR, c.long_nal, 2);
        const std::vector<Bytes> key_frame = {Bytes{}, key};  // an empty NAL unit first
        const std::vector<Bytes> other_frame = {other, h264 ? nal(0x41, 1, 3) : hevc_nal(1, 2, 3)};
        HandFile f;
        f.entry =
            sample_entry(c.format, 64, 32,
                         h264 ? avcc({kSps}, {kPps}, uint8_t(c.length_size))
                              : hvcc({kVps265}, {kSps265}, {kPps265}, uint8_t(c.length_size)));
        f.samples = {
            with_lengths(c.length_size, key_frame), with_lengths(c.length_size, other_frame), {}};
        f.chunks = {3};
        f.runs = {{1, 3}};
        f.keys = {1};
        ASSERT_EQ(convert(f.build(), true), 0) << log.all();
        ASSERT_EQ(frames().size(), 3u);
        EXPECT_EQ(frames()[0].bytes, Cat({h264 ? kH264ParameterSets : kH265ParameterSets,
                                          with_start_codes(key_frame)}));
        EXPECT_EQ(frames()[1].bytes, with_start_codes(other_frame));
        EXPECT_TRUE(frames()[2].bytes.empty());
        // The PS file holds the same bytes.
        std::vector<PsPacket> packets;
        ASSERT_TRUE(read_ps_media(parser->ps_path(), packets));
        ASSERT_EQ(packets.size(), 3u);
        for (size_t i = 0; i < 3; ++i) EXPECT_EQ(packets[i].payload, frames()[i].bytes) << i;
    }
}

// Short length prefixes are checked as 4-byte ones are: the sample is malformed when a prefix is
// cut by its end or a length runs past it.
TEST_F(Mp4Convert, ShortNalLengthsThatDoNotAddUpAbort) {
    const struct {
        const char* name;
        unsigned length_size;
        Bytes bad;
    } cases[] = {
        {"1-byte length past the end", 1, {5, 0x41, 0}},
        {"2-byte length cut", 2, {0, 2, 0x41, 0, 0}},
        {"3-byte length past the end", 3, {0, 0, 3, 0x41, 0}},
        {"3-byte length cut", 3, {0, 0, 1, 0x41, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.lines.clear();
        const std::vector<Bytes> good = {nal(0x65, 4, 1)};
        HandFile f;
        f.entry = sample_entry("avc1", 64, 32, avcc({kSps}, {kPps}, uint8_t(c.length_size)));
        f.samples = {with_lengths(c.length_size, good), c.bad, with_lengths(c.length_size, good)};
        f.chunks = {3};
        f.runs = {{1, 3}};
        f.keys = {1};
        EXPECT_EQ(convert(f.build()), 3);
        EXPECT_TRUE(log.has(kError, "Bad frame size. Aborting parsing of mp4 container.\n"))
            << log.all();
        ASSERT_EQ(frames().size(), 1u);
        EXPECT_EQ(frames()[0].bytes, Cat({kH264ParameterSets, with_start_codes(good)}));
    }
}

// The configuration's VPS, SPS and PPS go in front of a key frame that starts a random access
// picture without an SPS of its own; never in front of other frames.
TEST_F(Mp4Convert, H265ParameterSetsBeforeRandomAccessKeyFramesWithoutThem) {
    const struct {
        const char* name;
        std::vector<Bytes> nals;
        bool key;
        bool parameter_sets;
    } samples[] = {
        {"IDR picture", {hevc_nal(kIdrWRadl, 8, 1)}, true, true},
        {"not a key frame", {hevc_nal(kTrailR, 8, 2)}, false, false},
        {"with its own parameter sets",
         {kVps265, kSps265, kPps265, hevc_nal(kCra, 8, 3)},
         true,
         false},
        {"SEI, then a CRA picture", {hevc_nal(kPrefixSei, 4, 4), hevc_nal(kCra, 8, 4)}, true, true},
        {"a key frame by the table, but no random access picture",
         {hevc_nal(kTrailR, 8, 5)},
         true,
         false},
        {"the last random access type", {hevc_nal(23, 8, 6)}, true, true},
        {"the first type after them", {hevc_nal(24, 8, 7)}, true, false},
    };
    HandFile f;
    f.entry = sample_entry("hvc1", 64, 32, hvcc({kVps265}, {kSps265}, {kPps265}));
    for (const auto& s : samples) {
        f.samples.push_back(with_lengths(4, s.nals));
        if (s.key) f.keys.push_back(uint32_t(f.samples.size()));
    }
    f.chunks = {uint32_t(f.samples.size())};
    f.runs = {{1, uint32_t(f.samples.size())}};
    ASSERT_EQ(convert(f.build()), 0) << log.all();
    ASSERT_EQ(frames().size(), f.samples.size());
    for (size_t i = 0; i < frames().size(); ++i) {
        SCOPED_TRACE(samples[i].name);
        EXPECT_EQ(frames()[i].key, samples[i].key);
        EXPECT_EQ(frames()[i].bytes, Cat({samples[i].parameter_sets ? kH265ParameterSets : Bytes{},
                                          with_start_codes(samples[i].nals)}));
    }
}

// A frame that does not fit a packet is left out with every frame after it up to the next key
// frame (nothing could decode them), in one log line per group; the frames after the group
// keep their own times, and the result reports the loss.
TEST_F(Mp4Convert, FrameTooLargeIsLeftOutWithTheFramesThatDependOnIt) {
    const uint32_t limit = Mp4Parser::kMaxFramePayload;
    const Bytes big = nal_sample({nal(0x41, limit - 3, 7)});  // 1 byte over
    const Bytes at_limit = nal_sample({nal(0x65, limit - 4, 8)});
    const std::string over =
        "Frame of " + std::to_string(limit + 1) + " bytes does not fit a PS packet. Skipping ";
    struct Case {
        const char* name;
        std::vector<uint32_t> keys;
        std::vector<std::pair<size_t, Bytes>> replaced;  // samples replaced by large ones
        bool parameter_sets;                             // the configuration has an SPS and a PPS
        std::vector<size_t> stored;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"key frame",
         {1, 3, 6},
         {{2, big}},
         false,
         {0, 1, 5, 6},
         {over + "3 frames (it and those up to the next key frame).\n"}},
        {"frame between key frames",
         {1, 6},
         {{2, big}},
         false,
         {0, 1, 5, 6},
         {over + "3 frames (it and those up to the next key frame).\n"}},
        {"group up to the track's end",
         {1},
         {{4, big}},
         false,
         {0, 1, 2, 3},
         {over + "3 frames (it and those up to the next key frame).\n"}},
        {"every frame a key frame", {}, {{2, big}}, false, {0, 1, 3, 4, 5, 6}, {over + "it.\n"}},
        {"two groups",
         {1, 3, 6},
         {{1, big}, {5, big}},
         false,
         {0, 2, 3, 4},
         {over + "it.\n", over + "2 frames (it and those up to the next key frame).\n"}},
        {"key frame that fits, but not with the parameter sets",
         {1, 3, 6},
         {{2, at_limit}},
         true,
         {0, 1, 5, 6},
         {"Frame of " + std::to_string(limit + kH264ParameterSets.size()) +
          " bytes does not fit a PS packet. Skipping 3 frames (it and those up to the next key "
          "frame).\n"}},
        {"key frame at the limit without parameter sets",
         {1, 3, 6},
         {{2, at_limit}},
         false,
         {0, 1, 2, 3, 4, 5, 6},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.lines.clear();
        HandFile f = one_chunk_of(7);
        for (const auto& r : c.replaced) f.samples[r.first] = r.second;
        f.keys = c.keys;
        if (c.parameter_sets) f.entry = sample_entry("avc1", 320, 240, avcc({kSps}, {kPps}));
        const std::vector<Bytes> samples = f.samples;
        EXPECT_EQ(convert(f.build(), true), c.lines.empty() ? 0 : 1) << log.all();
        EXPECT_EQ(parser->recording_path(), parser->ps_path());
        ASSERT_EQ(frames().size(), c.stored.size());
        for (size_t i = 0; i < c.stored.size(); ++i) {
            const size_t n = c.stored[i];
            SCOPED_TRACE(n);
            const bool key =
                c.keys.empty() || std::count(c.keys.begin(), c.keys.end(), uint32_t(n + 1)) > 0;
            EXPECT_EQ(frames()[i].key, key);
            EXPECT_EQ(frames()[i].time_ms, 1000000000000 + int64_t(n) * 40);
            const Bytes prefix = c.parameter_sets && key ? kH264ParameterSets : Bytes{};
            EXPECT_EQ(frames()[i].bytes, Cat({prefix, annexb_of_sample(samples[n])}));
        }
        std::vector<std::string> errors;
        for (const LogLine& l : log.lines) {
            if (l.level == kError) errors.push_back(l.text);
        }
        EXPECT_EQ(errors, c.lines);
    }
}

// Each video slot describes the track converted into it: an H.264 slot keeps its stream type
// 0x85 and codec 0, an H.265 slot has stream type 0x24 and codec 5, in the stream map, the index
// and every packet. Slots without a track take the first video track's.
TEST_F(Mp4Convert, ChannelsOfH264AndH265Tracks) {
    const std::vector<Bytes> samples = {nal_sample({nal(0x65, 5, 1)}),
                                        nal_sample({hevc_nal(kIdrWRadl, 6, 2)})};
    const Bytes head = ftyp();
    const uint32_t offset = uint32_t(head.size() + 8);
    auto track = [&](const char* format, uint16_t width, uint16_t height, size_t sample) {
        return trak(Cat({stsd({sample_entry(format, width, height)}), stts({{1, 40}}),
                         stsc({{1, 1}}), stsz({uint32_t(samples[sample].size())}),
                         stco({uint32_t(offset + (sample == 0 ? 0 : samples[0].size()))})}));
    };
    const Bytes file =
        Cat({head, box("mdat", Cat({samples[0], samples[1]})),
             box("moov", Cat({mvhd(1000, 40), track("avc1", 320, 240, 0),
                              track("hvc1", 640, 480, 1), track("avc3", 160, 96, 0)}))});
    ASSERT_EQ(convert(file, true), 0) << log.all();

    CPSFile ps;
    ASSERT_EQ(ps.Open(parser->ps_path().c_str()), PSFILE_OK);
    const struct {
        uint32_t slot;
        uint8_t stream_type, stream_id, codec, width_div16;
        uint32_t packets;
    } slots[] = {
        {0, 0x85, 0xD0, pslayout::kCodecH264, 20, 1},
        {1, pslayout::kStreamTypeH265, 0xD1, pslayout::kCodecH265, 40, 1},
        {2, 0x85, 0xD2, pslayout::kCodecH264, 10, 1},
        {3, 0x85, 0xD3, pslayout::kCodecH264, 20, 0},
        {16, 0x90, 0xC0, 0, 0, 0},
    };
    for (const auto& s : slots) {
        SCOPED_TRACE(s.slot);
        _PSFILE_CHANNEL channel{};
        ASSERT_EQ(ps.ChannelInfo(s.slot, channel), PSFILE_OK);
        EXPECT_EQ(channel.streamType, s.stream_type);
        EXPECT_EQ(channel.streamId, s.stream_id);
        EXPECT_EQ(channel.codec, s.codec);
        if (s.slot < pslayout::kVideoSlots) {
            EXPECT_EQ(channel.widthDiv16, s.width_div16);
        }
        ASSERT_EQ(ps.Count(s.slot), s.packets);
        if (s.packets == 0) continue;
        std::vector<uint8_t> buffer(4096);
        _PSFILE_PACKET p{};
        p.channel = uint16_t(s.slot);
        p.data = buffer.data();
        p.size = uint32_t(buffer.size());
        ASSERT_EQ(ps.Read(p), PSFILE_OK);
        EXPECT_EQ(p.codec, s.codec);
        EXPECT_EQ(Bytes(p.payload, p.payload + p.payloadSize),
                  annexb_of_sample(samples[s.slot == 1 ? 1 : 0]));
    }
}

}  // namespace
}  // namespace rimvault
