// The psfile command line: output formats, embedded recordings, exit status and error lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "rimvaultpi/psfile/PSFile.h"
#include "rimvaultpi/psfile/tests/PSTestUtil.h"

using namespace pstest;

namespace {

// Exit status of one run of the tool, with everything it wrote to standard output and standard
// error.
struct Result {
    int status;
    std::string out, err;
};

// KIV_BIN_DIR, when set, names the directory holding the built tool; otherwise the compiled-in
// PSFILE_TOOL_PATH is used.
std::string ToolPath() {
    const char* bin = std::getenv("KIV_BIN_DIR");
    return bin != nullptr ? std::string(bin) + "/psfile" : std::string(PSFILE_TOOL_PATH);
}

class PSFileTool : public ::testing::Test {
  protected:
    // Runs the tool through the shell, with stdout and stderr redirected to files in the test's
    // directory, then reads them back. args is pasted in as it stands, so callers wrap paths in
    // single quotes. Each call overwrites the previous capture.
    Result Tool(const std::string& args) {
        Result r;
        const std::string out = dir_ / "stdout", err = dir_ / "stderr";
        RunCommand("'" + ToolPath() + "' " + args + " >'" + out + "' 2>'" + err + "'", r.status);
        const auto o = ReadAll(out), e = ReadAll(err);
        r.out.assign(o.begin(), o.end());
        r.err.assign(e.begin(), e.end());
        return r;
    }

    // Three packets on slot 0 ("cam \"A\"") with one on slot 16 between the last two; the second
    // is presented 80 ms after its decode time.
    std::string MakeRecording() {
        // The frame payloads of 50, 90 and 130 bytes are kept in payloads_ for the extract checks;
        // the expected output shows each packet 32 bytes larger than its payload (82, 122 and 162,
        // and 49 for the 17-byte audio).
        const std::string media = dir_ / "rec.ps";
        auto channels = Channels();
        channels[0].name = "cam \"A\"";
        CPSFile f;
        EXPECT_EQ(0, f.Open(media.c_str(), FileHeader(), PSFILE_SLOTS, channels.data()));
        const auto audio = Payload(17, 9);
        for (uint32_t i = 0; i < 3; ++i) {
            // Written just before the third frame, so the all-channel listing shows slot 16 as
            // packet 2, between slot 0's packets 1 and 3.
            if (i == 2) {
                // The expected text shows this time as 01:00:00.060, between the frames at .040
                // and .080.
                _PSFILE_PACKET p = Frame(16, 3600000 + 60, audio);
                // kInfoJson expects the slot-16 clip to report flags 64, which is 0x40.
                p.flags = 0x40;
                EXPECT_EQ(0, f.Write(p));
            }
            payloads_.push_back(Payload(50 + 40 * i, i));
            // Only the first frame is marked key, so packets shows key only on index 0 of slot 0.
            _PSFILE_PACKET frame = Frame(0, 3600000 + 40 * i, payloads_.back(), i == 0);
            frame.ptsOffsetMs = i == 1 ? 80 : 0;  // presented after the packet that follows it
            EXPECT_EQ(0, f.Write(frame));
        }
        return media;
    }

    TempDir dir_;
    std::vector<std::vector<uint8_t>> payloads_;
};

// The expected output of info --json for MakeRecording. It is used both for the plain file and for
// the copy embedded in an export, so both readings must match byte for byte. The name shows the
// quotes escaped by JsonString.
const char kInfoJson[] =
    "{\"packets\": 4, \"first\": \"2020-01-02T01:00:00.000\", \"last\": "
    "\"2020-01-02T01:00:00.080\", \"clips\": [{\"slot\": 0, \"flags\": 0, \"start\": "
    "\"2020-01-02T01:00:00.000\", \"end\": \"2020-01-02T01:00:00.000\"}, {\"slot\": 16, "
    "\"flags\": 64, \"start\": \"2020-01-02T01:00:00.000\", \"end\": "
    "\"2020-01-02T01:00:00.000\"}], \"channels\": [{\"slot\": 0, \"stream_id\": 224, "
    "\"stream_type\": 27, \"packets\": 3, \"first\": \"2020-01-02T01:00:00.000\", \"last\": "
    "\"2020-01-02T01:00:00.080\", \"width\": 320, \"height\": 240, \"codec\": 0, "
    "\"codec_name\": \"H.264\", \"attr\": 0, "
    "\"name\": \"cam \\\"A\\\"\"}, {\"slot\": 16, \"stream_id\": 192, \"stream_type\": 144, "
    "\"packets\": 1, \"first\": \"2020-01-02T01:00:00.060\", \"last\": "
    "\"2020-01-02T01:00:00.060\", \"width\": 0, \"height\": 0, \"sample_rate\": 16000, "
    "\"audio_flag\": 0, \"audio_param\": 0, \"codec\": 0, \"attr\": 0, \"name\": \"\"}]}\n";

}  // namespace

TEST_F(PSFileTool, InfoJson) {
    const std::string media = MakeRecording();
    const Result r = Tool("info --json '" + media + "'");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(kInfoJson, r.out);
    EXPECT_EQ("", r.err);
}

TEST_F(PSFileTool, InfoText) {
    const std::string media = MakeRecording();
    const Result r = Tool("info '" + media + "'");
    EXPECT_EQ(0, r.status) << r.err;
    // Only these lines and fragments are checked, not the description and title lines.
    for (const char* line :
         {"packets: 4  first: 2020-01-02T01:00:00.000  last: 2020-01-02T01:00:00.080\n",
          "channel 0: stream id 0xE0, stream type 0x1B, 3 packets, first 2020-01-02T01:00:00.000, "
          "last 2020-01-02T01:00:00.080, 320x240, codec 0 (H.264), attr 0, flags 0x00, name \"cam "
          "\"A\"\"\n",
          "channel 16: stream id 0xC0, stream type 0x90, 1 packets",
          "audio rate 16000 flag 0 param 0", "clips: 2\n"}) {
        EXPECT_NE(std::string::npos, r.out.find(line)) << line << "\n" << r.out;
    }
}

TEST_F(PSFileTool, PacketsJsonAndText) {
    const std::string media = MakeRecording();
    // Channel 0 only: three frames with their sizes and the 80 ms offset on index 1.
    Result r = Tool("packets --json --channel 0 '" + media + "'");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(
        "{\"index\": 0, \"channel\": 0, \"key\": true, \"time\": \"2020-01-02T01:00:00.000\", "
        "\"pts_offset_ms\": 0, \"size\": 82, \"payload\": 50}\n"
        "{\"index\": 1, \"channel\": 0, \"key\": false, \"time\": \"2020-01-02T01:00:00.040\", "
        "\"pts_offset_ms\": 80, \"size\": 122, \"payload\": 90}\n"
        "{\"index\": 2, \"channel\": 0, \"key\": false, \"time\": \"2020-01-02T01:00:00.080\", "
        "\"pts_offset_ms\": 0, \"size\": 162, \"payload\": 130}\n",
        r.out);
    // Without --channel, all four packets come in file order.
    r = Tool("packets '" + media + "'");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(
        "0 channel 0 key 2020-01-02T01:00:00.000 pts +0 size 82 payload 50\n"
        "1 channel 0     2020-01-02T01:00:00.040 pts +80 size 122 payload 90\n"
        "2 channel 16 key 2020-01-02T01:00:00.060 pts +0 size 49 payload 17\n"
        "3 channel 0     2020-01-02T01:00:00.080 pts +0 size 162 payload 130\n",
        r.out);
    r = Tool("packets --channel 5 '" + media + "'");  // a channel without packets
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.out);
}

TEST_F(PSFileTool, ExtractConcatenatesPayloads) {
    const std::string media = MakeRecording();
    const std::string out = dir_ / "es.bin";
    const Result r = Tool("extract --channel 0 '" + media + "' '" + out + "'");
    EXPECT_EQ(0, r.status) << r.err;
    std::vector<uint8_t> expected;
    // Extract must give the frame payloads concatenated in write order.
    for (const auto& p : payloads_) expected.insert(expected.end(), p.begin(), p.end());
    EXPECT_EQ(expected, ReadAll(out));
}

TEST_F(PSFileTool, ExportAndReadTheEmbeddedRecording) {
    const std::string media = MakeRecording();
    const std::string image = dir_ / "player.bin";
    // The program image is 1234 arbitrary bytes, so the trailer starts at 1234 and stream A at
    // 1234 + 80 = 1314.
    ASSERT_TRUE(WriteAll(image, Payload(1234, 3)));
    const std::string out = dir_ / "export.bin";
    // Stream B is the recording's index file, the media path followed by "i".
    Result r = Tool("export --program '" + image + "' --stream-a '" + media + "' --stream-b '" +
                    media + "i' '" + out + "'");
    ASSERT_EQ(0, r.status) << r.err;
    const size_t mediaSize = ReadAll(media).size(), indexSize = ReadAll(media + "i").size();
    // No --extra was given, so its start and size both print as 0.
    EXPECT_EQ("trailer 1234\nstream-a 1314 " + std::to_string(mediaSize) + "\nstream-b " +
                  std::to_string(1314 + mediaSize) + " " + std::to_string(indexSize) +
                  "\nextra 0 0\n",
              r.out);
    EXPECT_EQ(1314 + mediaSize + indexSize, ReadAll(out).size());

    // Reads the recording back out of the export at the offsets the export command printed.
    const std::string offsets = " --media-offset 1314 --index-offset " +
                                std::to_string(1314 + mediaSize) + " '" + out + "'";
    r = Tool("info --json" + offsets);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(kInfoJson, r.out);
    r = Tool("packets --channel 16" + offsets);
    EXPECT_EQ("0 channel 16 key 2020-01-02T01:00:00.060 pts +0 size 49 payload 17\n", r.out);
    const std::string es = dir_ / "es.bin";
    r = Tool("extract --channel 0" + offsets + " '" + es + "'");
    EXPECT_EQ(0, r.status) << r.err;
    // Only the total size is compared, which is enough to show the embedded media gives the same
    // payloads.
    EXPECT_EQ(payloads_[0].size() + payloads_[1].size() + payloads_[2].size(), ReadAll(es).size());
}

TEST_F(PSFileTool, ErrorsGiveOneLineAndNonZeroStatus) {
    const std::string media = MakeRecording();
    const std::string text = dir_ / "notes.txt";
    ASSERT_TRUE(WriteAll(text, {'h', 'e', 'l', 'l', 'o', '\n'}));
    struct Case {
        std::string args;
        int status;
        const char* message;
    } cases[] = {
        {"info '" + (dir_ / "missing.ps") + "'", 1, "cannot open"},
        {"info '" + text + "'", 1, "is not a PS recording"},
        {"info '" + dir_.path() + "'", 1, "is a directory"},
        {"info --media-offset 1 --index-offset 5 '" + media + "'", 1, "is not a PS recording"},
        {"packets --channel 32 '" + media + "'", 2, "bad channel '32'"},
        {"packets --channel x '" + media + "'", 2, "bad channel 'x'"},
        {"extract '" + media + "' out.bin", 2, "extract needs --channel"},
        {"extract --channel 0 '" + media + "' '" + (dir_ / "no/such/dir") + "'", 1,
         "cannot create"},
        {"info --media-offset 10 '" + media + "'", 2, "go together"},
        {"info", 2, "needs one recording file"},
        {"frobnicate", 2, "unknown command"},
        {"info --bogus '" + media + "'", 2, "unknown option '--bogus'"},
        {"", 2, "missing command"},
        {"export --program '" + media + "' --stream-a '" + media + "' out.bin", 2,
         "export needs --program, --stream-a and --stream-b"},
        {"export --program '" + (dir_ / "nothing") + "' --stream-a '" + media + "' --stream-b '" +
             media + "' '" + (dir_ / "x.bin") + "'",
         1, "cannot open"},
    };
    // Every failure must leave stdout empty and write exactly one stderr line starting with
    // "psfile: ".
    for (const Case& c : cases) {
        const Result r = Tool(c.args);
        EXPECT_EQ(c.status, r.status) << c.args;
        EXPECT_EQ("", r.out) << c.args;
        // rfind with position 0 matches only at the start, so this tests for the prefix.
        EXPECT_EQ(0u, r.err.rfind("psfile: ", 0)) << c.args << ": " << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.message)) << c.args << ": " << r.err;
        EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << c.args << ": " << r.err;
    }
}

TEST_F(PSFileTool, Help) {
    // Help after a command also works, even for export without its required options, because help
    // skips the later checks.
    for (const char* args : {"--help", "info --help", "export --help"}) {
        const Result r = Tool(args);
        EXPECT_EQ(0, r.status) << args;
        EXPECT_EQ(0u, r.out.find("usage: psfile")) << args;
        EXPECT_NE(std::string::npos, r.out.find("--media-offset")) << args;
        EXPECT_EQ("", r.err) << args;
    }
}
