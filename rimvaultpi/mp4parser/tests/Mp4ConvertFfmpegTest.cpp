// Real H.264 files made by ffmpeg, checked against ffprobe's view of their samples, through the
// real PS writer, and cut short at many lengths.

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
#include "rimvaultpi/mp4parser/tests/Mp4ConvertFixture.h"

namespace rimvault {
namespace {

using namespace converttest;

class Mp4ConvertFfmpeg : public Mp4Convert {
  protected:
    void SetUp() override {
        if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
    }
    // Converts a copy of the named test file through the real PS writer.
    int convert_media(const std::string& name, bool real_ps = true) {
        const std::string file = media_file(name);
        EXPECT_FALSE(file.empty()) << "ffmpeg could not make " << name;
        return convert(ReadAll(file), real_ps, 1457359509);
    }
};

TEST_F(Mp4ConvertFfmpeg, EverySampleBecomesOnePacket) {
    for (const char* name : {"plain", "faststart", "audio", "text"}) {
        SCOPED_TRACE(name);
        log.lines.clear();
        const auto reference = reference_samples(media_file(name));
        ASSERT_EQ(reference.size(), 50u);
        ASSERT_EQ(convert_media(name), 0) << log.all();
        for (const LogLine& l : log.lines) EXPECT_EQ(l.level, kInfo) << l.text;
        EXPECT_FALSE(file_exists(source));

        ASSERT_EQ(frames().size(), reference.size());
        size_t keys = 0;
        for (size_t i = 0; i < reference.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_FALSE(reference[i].annexb.empty());
            EXPECT_EQ(frames()[i].bytes, reference[i].annexb);
            EXPECT_EQ(frames()[i].key, reference[i].key);
            EXPECT_EQ(frames()[i].time_ms, 1457359509000 + int64_t(i) * 40);
            keys += reference[i].key;
        }
        EXPECT_EQ(keys, 5u);

        // The same frames, read back from the media file without the project's reader.
        const std::string ps = dir / "out/2016/03/07/14/0509-00120380r.ps";
        EXPECT_EQ(parser->ps_path(), ps);
        EXPECT_TRUE(file_exists(ps + "i"));
        std::vector<PsPacket> packets;
        ASSERT_TRUE(read_ps_media(ps, packets));
        ASSERT_EQ(packets.size(), reference.size());
        for (size_t i = 0; i < packets.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(packets[i].payload, reference[i].annexb);
            EXPECT_EQ(packets[i].key, reference[i].key);
            EXPECT_EQ(packets[i].stream_id, 0xD0);
            EXPECT_EQ(packets[i].packed_date, (16 << 9) | (3 << 5) | 7);
            EXPECT_EQ(packets[i].ms_of_day, (14 * 3600 + 5 * 60 + 9) * 1000u + i * 40);
        }
        EXPECT_EQ(parser->channel_info(0).width, 320);
        EXPECT_EQ(parser->channel_info(0).height, 240);
        boost::filesystem::remove_all(dir / "out");
    }
}

// Without in-band parameter sets every key frame carries them, so the recording (and any part
// of it from a key frame on) decodes on its own.
TEST_F(Mp4ConvertFfmpeg, KeyFramesCarryTheConfigurationsParameterSets) {
    const auto reference = reference_samples(media_file("noinband"));
    ASSERT_EQ(reference.size(), 50u);
    ASSERT_EQ(convert_media("noinband"), 0) << log.all();
    ASSERT_EQ(frames().size(), 50u);
    Bytes stream, from_second_key;
    size_t keys_seen = 0;
    for (size_t i = 0; i < frames().size(); ++i) {
        SCOPED_TRACE(i);
        const Bytes& bytes = frames()[i].bytes;
        if (reference[i].key) {
            ++keys_seen;
            ASSERT_GT(bytes.size(), reference[i].annexb.size());
            EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 5), (Bytes{0, 0, 0, 1, 0x67}));
            EXPECT_TRUE(std::equal(reference[i].annexb.rbegin(), reference[i].annexb.rend(),
                                   bytes.rbegin()));
        } else {
            EXPECT_EQ(bytes, reference[i].annexb);
        }
        stream.insert(stream.end(), bytes.begin(), bytes.end());
        if (keys_seen >= 2)
            from_second_key.insert(from_second_key.end(), bytes.begin(), bytes.end());
    }
    WriteAll(dir / "all.h264", stream);
    WriteAll(dir / "part.h264", from_second_key);
    std::string count;
    run("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
        "-of csv=p=0 -f h264 " +
            (dir / "all.h264"),
        &count);
    EXPECT_EQ(std::stoi(count), 50);
    run("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
        "-of csv=p=0 -f h264 " +
            (dir / "part.h264"),
        &count);
    EXPECT_EQ(std::stoi(count), 40);
}

// Real H.265 files: one packet per sample with its key flag, the sample's NAL units behind start
// codes, the description's VPS, SPS and PPS in front of key frames without their own; the frames
// decode to the pictures of the MP4.
TEST_F(Mp4ConvertFfmpeg, H265SamplesBecomeFramesThatDecode) {
    for (const std::string name : {"hevc", "hev1"}) {
        SCOPED_TRACE(name);
        log.lines.clear();
        const auto reference = reference_samples(media_file(name));
        ASSERT_EQ(reference.size(), 25u);
        ASSERT_EQ(convert_media(name), 0) << log.all();
        for (const LogLine& l : log.lines) EXPECT_EQ(l.level, kInfo) << l.text;
        ASSERT_EQ(frames().size(), reference.size());
        Bytes stream;
        size_t keys = 0;
        for (size_t i = 0; i < frames().size(); ++i) {
            SCOPED_TRACE(i);
            const Bytes& bytes = frames()[i].bytes;
            const Bytes& sample = reference[i].annexb;
            ASSERT_FALSE(sample.empty());
            EXPECT_EQ(frames()[i].key, reference[i].key);
            keys += reference[i].key;
            // Only "hvc1" key frames lack parameter sets of their own.
            const bool prefixed = name == "hevc" && reference[i].key;
            ASSERT_GE(bytes.size(), sample.size());
            EXPECT_EQ(bytes.size() > sample.size(), prefixed);
            EXPECT_TRUE(std::equal(sample.rbegin(), sample.rend(), bytes.rbegin()));
            EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 5),
                      prefixed || i == 0 ? (Bytes{0, 0, 0, 1, 0x40})
                                         : Bytes(sample.begin(), sample.begin() + 5));
            stream.insert(stream.end(), bytes.begin(), bytes.end());
        }
        EXPECT_EQ(keys, 3u);
        ASSERT_TRUE(WriteAll(dir / "all.h265", stream));
        const auto pictures = picture_hashes("-i " + media_file(name));
        EXPECT_EQ(pictures.size(), 25u);
        EXPECT_EQ(picture_hashes("-f hevc -i " + (dir / "all.h265")), pictures);
    }
}

// A recording cut short anywhere: never a success, never a packet that is not a whole sample.
TEST_F(Mp4ConvertFfmpeg, EveryTruncationFailsCleanly) {
    for (const char* name : {"faststart", "plain"}) {
        SCOPED_TRACE(name);
        const Bytes file = ReadAll(media_file(name));
        const auto reference = reference_samples(media_file(name));
        ASSERT_EQ(reference.size(), 50u);
        // Every length through the movie box of the faststart file, then a coarser step.
        for (size_t length = 0; length < file.size(); length += (length < 4096 ? 1 : 211)) {
            SCOPED_TRACE(length);
            log.lines.clear();
            const int result = convert(Bytes(file.begin(), file.begin() + long(length)));
            ASSERT_TRUE(result == 1 || result == 3) << result;
            ASSERT_LE(frames().size(), reference.size());
            for (size_t i = 0; i < frames().size(); ++i) {
                ASSERT_EQ(frames()[i].bytes, reference[i].annexb) << "frame " << i;
            }
            if (result == 3) {
                ASSERT_LT(frames().size(), reference.size());
                ASSERT_TRUE(log.has(kError, "Bad frame size. Aborting parsing of mp4 container.\n"))
                    << log.all();
            }
        }
    }
}

// Every byte of the movie box replaced (all ones, then zero): the conversion ends with one of its
// results and never crashes, hangs or writes more packets than there are samples.
TEST_F(Mp4ConvertFfmpeg, CorruptedMovieBoxNeverCrashes) {
    const Bytes file = ReadAll(media_file("faststart"));
    ASSERT_GT(file.size(), 64u);
    // The movie box follows the file-type box.
    const size_t moov =
        (size_t{file[0]} << 24 | size_t{file[1]} << 16 | size_t{file[2]} << 8 | file[3]);
    ASSERT_EQ(std::string(file.begin() + long(moov) + 4, file.begin() + long(moov) + 8), "moov");
    const size_t moov_end = moov + (size_t{file[moov]} << 24 | size_t{file[moov + 1]} << 16 |
                                    size_t{file[moov + 2]} << 8 | file[moov + 3]);
    for (uint8_t value : {uint8_t{0xFF}, uint8_t{0x00}}) {
        for (size_t at = moov; at < moov_end; ++at) {
            SCOPED_TRACE(at);
            Bytes corrupted = file;
            corrupted[at] = value;
            const int result = convert(corrupted);
            ASSERT_TRUE(result == 0 || result == 1 || result == 3) << result;
            ASSERT_LE(frames().size(), 50u);
        }
    }
}

}  // namespace
}  // namespace rimvault
