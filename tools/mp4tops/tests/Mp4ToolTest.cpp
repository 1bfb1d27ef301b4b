// The mp4tops command line: options, output, exit status and what happens to the input.

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "rimvaultpi/mp4parser/tests/Mp4TestSupport.h"
#include "rimvaultpi/psfile/PSLayout.h"

namespace rimvault {
namespace {

using namespace test;

// Fixture that runs the built mp4tops binary from KIV_BIN_DIR through the shell, with its own
// scratch directory for inputs, outputs and the captured standard error.
class Mp4Tool : public ::testing::Test {
  protected:
    // A fatal assertion here makes gtest skip the test body, so no test runs without the binary.
    void SetUp() override {
        const char* bin = std::getenv("KIV_BIN_DIR");
        ASSERT_NE(bin, nullptr) << "KIV_BIN_DIR is not set";
        tool = std::string(bin) + "/mp4tops";
        ASSERT_TRUE(file_exists(tool));
    }

    // Runs mp4tops with `args` under TZ=UTC; standard error goes to err_file.
    int mp4tops(const std::string& args, std::string* out = nullptr) {
        // Each call overwrites stderr.txt, so err() sees only the latest run. TZ=UTC makes the
        // date directories of recording paths independent of the machine's time zone.
        return run("TZ=UTC " + tool + " " + args + " 2>" + (dir / "stderr.txt"), out);
    }
    std::string err() const {
        const Bytes b = ReadAll(dir / "stderr.txt");
        return std::string(b.begin(), b.end());
    }
    // A copy of a test recording to convert.
    std::string copy_of(const std::string& name) {
        // An empty path is only reported, so the test goes on and the copy then holds no bytes.
        const std::string file = media_file(name);
        EXPECT_FALSE(file.empty());
        const std::string copy = dir / (name + ".mp4");
        WriteAll(copy, ReadAll(file));
        return copy;
    }

    std::string tool;
    // Destroyed with the fixture, taking every copy and recording with it.
    TempDir dir;
};

TEST_F(Mp4Tool, HelpAndUsageErrors) {
    std::string out;
    EXPECT_EQ(mp4tops("--help", &out), 0);
    EXPECT_NE(out.find("Usage: mp4tops [--keep | --delete] [--start SECONDS] [--owner ID]"),
              std::string::npos);

    struct Case {
        const char* args;
        const char* message;
    };
    // Every case must exit with 2 and print nothing on standard output. The message is matched as
    // a prefix because the tool adds a hint line after it. --device takes the next argument as its
    // value even when that is the input name, and an option at the very end has no value at all.
    const Case cases[] = {
        {"", "expected INPUT.mp4 and OUTPUT_ROOT/"},
        {"in.mp4", "expected INPUT.mp4 and OUTPUT_ROOT/"},
        {"in.mp4 out/ extra", "expected INPUT.mp4 and OUTPUT_ROOT/"},
        {"--frobnicate in.mp4 out/", "unknown option --frobnicate"},
        {"--start abc in.mp4 out/", "bad value for --start: abc"},
        {"--start 4294967296 in.mp4 out/", "bad value for --start: 4294967296"},
        {"--start -1 in.mp4 out/", "bad value for --start: -1"},
        {"--owner 0x1g in.mp4 out/", "bad value for --owner: 0x1g"},
        {"--device in.mp4 out/", "bad value for --device: in.mp4"},
        {"in.mp4 out/ --type", "bad value for --type"},
        {"in.mp4 out/ --input-name", "--input-name needs a value"},
        {"--keep --delete in.mp4 out/", "--keep and --delete exclude each other"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(mp4tops(c.args, &out), 2);
        EXPECT_EQ(out, "");
        // rfind with start 0 can only match at position 0, so this checks that standard error
        // begins with the message.
        EXPECT_EQ(err().rfind(std::string("mp4tops: ") + c.message + "\n", 0), 0u) << err();
    }
}

TEST_F(Mp4Tool, ConvertsAndKeepsTheInputUnlessToldToDelete) {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
    const std::string input = copy_of("plain");
    std::string out;
    ASSERT_EQ(mp4tops("--keep --start 1457359509 --owner 0x00120000 --device 3 --input-name "
                      "lobby " +
                          input + " " + (dir / "rec"),
                      &out),
              0)
        << err();
    // 1457359509 is 2016-03-07 14:05:09 UTC, so the recording is filed under 2016/03/07/14 and its
    // name starts with 0509.
    const std::string ps = dir / "rec/2016/03/07/14/0509-00120380r.ps";
    EXPECT_EQ(out, ps + "\n");
    EXPECT_TRUE(file_exists(input));
    EXPECT_NE(err().find("Processing mp4 container stream - " + input + ".\n"), std::string::npos)
        << err();

    std::vector<PsPacket> packets;
    ASSERT_TRUE(read_ps_media(ps, packets));
    EXPECT_EQ(packets.size(), 50u);
    EXPECT_EQ(packets[0].flags, 0x80);  // recording type 1
    const Bytes media = ReadAll(ps);
    // This is the offset of the name field in the first entry of the stream map, where
    // --input-name ends up.
    const size_t name0 = pslayout::kStreamMapStart + pslayout::kMapEntries + pslayout::kMapEntName;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(media.data()) + name0, 5), "lobby");

    // Without an option the input stays too; type 3 flags the packets 0x40.
    ASSERT_EQ(mp4tops("--start 1457359509 --owner 1179648 --device 3 --type 3 " + input + " " +
                          (dir / "rec/"),
                      &out),
              0)
        << err();
    EXPECT_EQ(out, dir / "rec/2016/03/07/14/0510-00120380r.ps\n");  // the first one stays
    EXPECT_TRUE(file_exists(input));
    ASSERT_TRUE(read_ps_media(dir / "rec/2016/03/07/14/0510-00120380r.ps", packets));
    EXPECT_EQ(packets.size(), 50u);
    // --type 3 changes the packet flags but, as the expected path shows, not the part of the name
    // after the time.
    EXPECT_EQ(packets[0].flags, 0x40);

    // With --delete the input goes once its recording is stored, as after a download.
    ASSERT_EQ(mp4tops("--delete --start 1457359509 --owner 1179648 --device 3 " + input + " " +
                          (dir / "rec/"),
                      &out),
              0)
        << err();
    EXPECT_EQ(out, dir / "rec/2016/03/07/14/0511-00120380r.ps\n");
    EXPECT_FALSE(file_exists(input));
    ASSERT_TRUE(read_ps_media(dir / "rec/2016/03/07/14/0511-00120380r.ps", packets));
    EXPECT_EQ(packets.size(), 50u);

    // Published under their final names: no staged (hidden) file is left beside them.
    std::string listing;
    // LC_ALL=C gives byte-order sorting, and -A lists dot files too, so a hidden staged file left
    // behind would break the comparison.
    run("LC_ALL=C ls -A " + (dir / "rec/2016/03/07/14"), &listing);
    // Each recording is a .ps media file with a .psi file beside it.
    EXPECT_EQ(listing,
              "0509-00120380r.ps\n0509-00120380r.psi\n0510-00120380r.ps\n"
              "0510-00120380r.psi\n0511-00120380r.ps\n0511-00120380r.psi\n");
}

TEST_F(Mp4Tool, ExitStatusIsTheConverterResult) {
    const std::string text = dir / "text.mp4";
    // 64 bytes of text have no MP4 structure, so the converter fails with 1 and stores nothing
    // whose path could be printed.
    WriteAll(text, Bytes(64, 'x'));
    std::string out;
    EXPECT_EQ(mp4tops("--keep " + text + " " + (dir / "rec"), &out), 1);
    EXPECT_EQ(out, "");
    // The whole of standard error is this one line, so for a readable input the tool adds nothing
    // of its own.
    EXPECT_EQ(err(), "Unsupported file format - " + text + ".\n");

    // Placed after the text case so that the text case still runs without ffmpeg.
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
    const std::string input = copy_of("faststart");
    Bytes cut = ReadAll(input);
    // Dropping the last 100 bytes makes the converter abort with 3 after it has already stored a
    // recording, whose path is still printed.
    cut.resize(cut.size() - 100);
    WriteAll(input, cut);
    EXPECT_EQ(mp4tops("--start 1577934245 " + input + " " + (dir / "rec"), &out), 3);
    // 1577934245 is 2020-01-02 03:04:05 UTC, hence the directory 2020/01/02/03 and the name part
    // 0405.
    EXPECT_EQ(out, dir / "rec/2020/01/02/03/0405-00000080r.ps\n");
    EXPECT_NE(err().find("Bad frame size. Aborting parsing of mp4 container.\n"),
              std::string::npos);
    // An aborted conversion without --delete keeps the input.
    EXPECT_TRUE(file_exists(input));
}

// H.265 recordings, alone and beside an H.264 track: psfile names each channel's codec, lists
// one packet per sample with the sample's key flag, and extracts a stream that decodes to the
// pictures of the MP4's track.
TEST_F(Mp4Tool, H265RecordingsThroughPsfile) {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
    // SetUp has already asserted that KIV_BIN_DIR is set.
    const std::string psfile = std::string(std::getenv("KIV_BIN_DIR")) + "/psfile";
    // slot is the PS channel. It is distinct from the position among the MP4's video tracks, which
    // is what probing and ffmpeg's -map use.
    struct Track {
        int slot;
        const char* format;  // for ffmpeg
        const char* info;    // in the channel's line of psfile info
    };
    const Track h264 = {0, "h264", "stream type 0x85, 25 packets"};
    const Track h265 = {0, "hevc", "stream type 0x24, 25 packets"};
    // In the mixed recording the H.265 track comes second and lands in channel 1, after the H.264
    // track in channel 0.
    const struct {
        const char* name;
        std::vector<Track> tracks;
    } cases[] = {
        {"hevc", {h265}},
        {"hev1", {h265}},
        {"mixed", {h264, {1, "hevc", "stream type 0x24, 25 packets"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input = copy_of(c.name);
        std::string ps;
        ASSERT_EQ(mp4tops("--keep --start 1600000000 " + input + " " + (dir / c.name), &ps), 0)
            << err();
        ASSERT_FALSE(ps.empty());
        ps.pop_back();  // the newline
        std::string info;
        ASSERT_EQ(run(psfile + " info " + ps, &info), 0);
        for (size_t video = 0; video < c.tracks.size(); ++video) {
            const Track& t = c.tracks[video];
            SCOPED_TRACE(t.slot);
            const std::string channel = "channel " + std::to_string(t.slot) + ": ";
            const size_t line = info.find(channel);
            ASSERT_NE(line, std::string::npos) << info;
            // If the channel's line is the last one and has no newline, find returns npos and
            // substr takes the rest of the text.
            const std::string text = info.substr(line, info.find('\n', line) - line);
            EXPECT_NE(text.find(t.info), std::string::npos) << text;
            // The expected codec label follows from the ffmpeg format name: hevc means H.265,
            // anything else H.264.
            EXPECT_NE(
                text.find(t.format == std::string("hevc") ? "codec 5 (H.265)" : "codec 0 (H.264)"),
                std::string::npos)
                << text;

            // The samples from probing the MP4 are the reference for the packet count and for each
            // packet's key flag.
            const std::vector<ProbePacket> samples = probe_video_packets(input, int(video));
            ASSERT_EQ(samples.size(), 25u);
            std::string packets;
            ASSERT_EQ(run(psfile + " packets --json --channel " + std::to_string(t.slot) + " " + ps,
                          &packets),
                      0);
            std::istringstream lines(packets);
            std::string json;
            size_t n = 0;
            // Each line of --json output is one packet, matched in order against the sample at the
            // same index.
            for (; std::getline(lines, json); ++n) {
                // Stops before samples[n] would be read past its end if psfile lists more packets
                // than there are samples.
                ASSERT_LT(n, samples.size());
                EXPECT_NE(json.find(samples[n].key ? "\"key\": true" : "\"key\": false"),
                          std::string::npos)
                    << n << ": " << json;
            }
            // Catches psfile listing fewer packets than there are samples.
            EXPECT_EQ(n, samples.size());

            const std::string stream = dir / (std::string(c.name) + ".es");
            ASSERT_EQ(run(psfile + " extract --channel " + std::to_string(t.slot) + " " + ps + " " +
                          stream),
                      0);
            const auto pictures =
                picture_hashes("-i " + input + " -map 0:v:" + std::to_string(video));
            EXPECT_EQ(pictures.size(), 25u);
            // The extracted stream is raw, so ffmpeg is told its format. It must decode to the
            // same picture hashes as the MP4's track.
            EXPECT_EQ(picture_hashes("-f " + std::string(t.format) + " -i " + stream), pictures);
        }
    }
}

// Inputs that hold no recording: every one fails with a message, and none is touched unless
// --delete asks for the plug-in's clean-up, which takes a file that is no MP4 but never one
// that cannot be opened.
TEST_F(Mp4Tool, InputsWithoutARecordingAreKeptUnlessToldToDelete) {
    struct Case {
        const char* name;
        const char* flags;
        bool deleted;
    };
    // Text and empty files reach the converter and fail there. Missing files and directories are
    // stopped earlier by the tool's own input check. Only the first kind is ever deleted, and only
    // with --delete.
    const Case cases[] = {
        {"text.mp4", "", false},        {"text.mp4", "--keep", false},
        {"text.mp4", "--delete", true}, {"empty.mp4", "", false},
        {"empty.mp4", "--keep", false}, {"empty.mp4", "--delete", true},
        {"missing.mp4", "", false},     {"missing.mp4", "--delete", false},
        {"folder.mp4", "", false},      {"folder.mp4", "--delete", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.flags);
        const std::string input = dir / c.name;
        const std::string name = c.name;
        std::string expected;
        if (name == "text.mp4" || name == "empty.mp4") {
            // An empty vector still creates the file, with no bytes in it.
            WriteAll(input, name == "text.mp4" ? Bytes(64, 'x') : Bytes());
            expected = "Unsupported file format - " + input + ".\n";
        } else if (name == "missing.mp4") {
            expected = "mp4tops: " + input + ": No such file or directory\n";
        } else {
            // A directory named like an MP4 file, which the tool's input check rejects as a
            // directory.
            run("mkdir -p " + input);
            expected = "mp4tops: " + input + ": Is a directory\n";
        }
        // False for missing.mp4, so that case passes only if nothing gets created either.
        const bool existed = file_exists(input);
        std::string out;
        // Every case exits with 1: either the converter's failure or the tool's own failure for an
        // input it cannot open.
        EXPECT_EQ(mp4tops(std::string(c.flags) + " " + input + " " + (dir / "rec"), &out), 1);
        EXPECT_EQ(out, "");
        // Exactly one line: no attempt (and no retry) to delete what is not there.
        EXPECT_EQ(err(), expected);
        EXPECT_EQ(file_exists(input), existed && !c.deleted);
    }
}

}  // namespace
}  // namespace rimvault
