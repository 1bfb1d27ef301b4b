// Staged output: whatever fails or kills a conversion, no file is left under a final name.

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
#include "rimvaultpi/psfile/tests/PSReadBack.h"
#include "rimvaultpi/mp4parser/tests/Mp4ConvertFixture.h"
#include "tests/support/FileSizeLimit.h"

namespace rimvault {
namespace {

using namespace converttest;

// Every file below `root`, hidden ones too, relative to it.
std::set<std::string> files_below(const std::string& root) {
    std::set<std::string> files;
    boost::system::error_code ec;
    for (boost::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (!boost::filesystem::is_directory(it->path())) {
            files.insert(it->path().string().substr(root.size() + 1));
        }
    }
    return files;
}

class Mp4Staging : public Mp4Convert {
  protected:
    // A converter of `file` (written to the source path) into root(), in the staging directory
    // when `staged`, else beside the final name.
    template <typename Parser = CapturingParser>
    std::unique_ptr<Parser> converter(const Bytes& file, bool staged) {
        source = dir / "in.mp4";
        WriteAll(source, file);
        kivsvr::rimvault::Message m = conversion_message(source, root(), 1457359509);
        if (staged) m.staging_directory = staging();
        return std::make_unique<Parser>(m, log.poster());
    }
    std::string root() const { return dir / "out"; }
    std::string staging() const { return StagingDirectory(root(), kOperation); }
    // Relative to root(): the final name of a recording at 14:05:09, and its staged names.
    std::string final_name(const char* mmss = "0509") const {
        return std::string("2016/03/07/14/") + mmss + "-00120380r.ps";
    }
    std::string staged_name(bool staged, const char* mmss = "0509") const {
        return staged ? ".rimvault-" + std::string(kOperation) + "/2016030714-" + mmss +
                            "-00120380r.ps"
                      : std::string("2016/03/07/14/.") + mmss + "-00120380r.ps";
    }

    static constexpr const char* kOperation = "0f8fad5b-d9cb-469f-a165-70867728950e";
};

// Whatever fails once the staged files exist, they go: no file is left under a final or a
// staged name, and the MP4 file stays as the video's only copy.
TEST_F(Mp4Staging, FailedOutputLeavesNoFileAndKeepsTheSource) {
    struct Case {
        const char* name;
        std::function<void(CapturingParser&)> arm;
        rlim_t file_size_limit;  // 0: none
    };
    const Case cases[] = {
        {"the headers cannot be written", nullptr, 100},
        {"a frame cannot be written", [](CapturingParser& p) { p.fail_write_at = 2; }, 0},
        {"out of memory at a frame", [](CapturingParser& p) { p.throw_at = 1; }, 0},
        {"the held packets cannot be written", nullptr, 2048},
        {"finishing the recording fails",
         [](CapturingParser& p) { p.finish_result = PSFILE_EWRITE; }, 0},
    };
    kivtest::FileSizeLimit disk;
    ASSERT_TRUE(disk.Saved());
    const Bytes file = one_chunk_of(4).build();
    for (const bool staged : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (staged ? ", staged" : ", beside the final name"));
            log.lines.clear();
            boost::filesystem::remove_all(root());
            auto p = converter(file, staged);
            if (c.arm) c.arm(*p);
            ASSERT_EQ(0, disk.Limit(c.file_size_limit));
            const int result = p->parse();
            ASSERT_EQ(0, disk.Lift());
            EXPECT_EQ(result, 1);
            EXPECT_TRUE(file_exists(source));
            EXPECT_TRUE(log.has(kError, "Keeping mp4 container - " + source + ".\n")) << log.all();
            EXPECT_EQ(files_below(root()), std::set<std::string>());
            EXPECT_EQ(p->staged_path(), "");
            EXPECT_EQ(p->recording_path(), "");
        }
    }
}

// With a staging directory the recording stays there, whole and durable, under a flat name; its
// final name is left free for the caller to publish to. Without one the converter publishes it
// and leaves no hidden file. Both give the same bytes.
TEST_F(Mp4Staging, StagedRecordingIsWholeAndItsFinalNameFree) {
    const Bytes file = one_chunk_of(6).build();
    const std::string published = root() + "/" + final_name();

    auto direct = converter(file, false);
    ASSERT_EQ(direct->parse(), 0) << log.all();
    EXPECT_EQ(direct->recording_path(), published);
    EXPECT_EQ(direct->ps_path(), published);
    EXPECT_EQ(direct->staged_path(), "");
    EXPECT_EQ(files_below(root()), (std::set<std::string>{final_name(), final_name() + "i"}));
    EXPECT_TRUE(log.has(kInfo, "Opened (and PSI) " + published + ".\n")) << log.all();
    const Bytes media = ReadAll(published);
    const Bytes index = ReadAll(published + "i");
    boost::filesystem::remove_all(root());

    auto p = converter(file, true);
    ASSERT_EQ(p->parse(), 0) << log.all();
    EXPECT_FALSE(file_exists(source));
    const std::string staged = root() + "/" + staged_name(true);
    EXPECT_EQ(p->staged_path(), staged);
    EXPECT_EQ(p->recording_path(), published);
    EXPECT_EQ(p->ps_path(), published);
    EXPECT_EQ(files_below(root()),
              (std::set<std::string>{staged_name(true), staged_name(true) + "i"}));
    EXPECT_TRUE(ReadAll(staged) == media);
    EXPECT_TRUE(ReadAll(staged + "i") == index);

    CPSFile reader;
    ASSERT_EQ(reader.Open(staged.c_str()), 0);
    ASSERT_EQ(reader.Count(PSFILE_ALL_SLOTS), 6u);
    ASSERT_EQ(p->frames.size(), 6u);
    std::vector<uint8_t> buffer(4096);
    std::vector<Bytes> payloads;
    ASSERT_TRUE(pstest::ReadEveryPacket(reader, buffer, [&](const _PSFILE_PACKET& packet) {
        payloads.emplace_back(packet.payload, packet.payload + packet.payloadSize);
    }));
    ASSERT_EQ(payloads.size(), 6u);
    for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(payloads[i], p->frames[i].bytes) << i;
    reader.Close();

    std::string at, error;
    EXPECT_EQ(PublishRecording(staged, p->recording_path(), at, error), PublishResult::published)
        << error;
    EXPECT_EQ(at, published);
    EXPECT_TRUE(ReadAll(published) == media);
    EXPECT_TRUE(ReadAll(published + "i") == index);
}

TEST_F(Mp4Staging, ReservedNamesAreSkipped) {
    for (const bool staged : {false, true}) {
        SCOPED_TRACE(staged ? "staged" : "beside the final name");
        boost::filesystem::remove_all(root());
        auto p = converter(one_chunk_of(2).build(), staged);
        std::vector<std::string> asked;
        p->set_name_reserved([&](const std::string& media) {
            asked.push_back(media);
            return media == root() + "/" + final_name("0509") ||
                   media == root() + "/" + final_name("0510");
        });
        ASSERT_EQ(p->parse(), 0) << log.all();
        EXPECT_EQ(p->recording_path(), root() + "/" + final_name("0511"));
        ASSERT_FALSE(asked.empty());
        EXPECT_EQ(asked.front(), root() + "/" + final_name("0509"));
        const std::string name = staged ? staged_name(true, "0511") : final_name("0511");
        EXPECT_EQ(files_below(root()), (std::set<std::string>{name, name + "i"}));
    }
}

// Two clips of one operation that start in the same second: the second must not replace the
// first, staged but not yet published, even when the caller reserves no names.
TEST_F(Mp4Staging, SecondClipOfAnOperationKeepsTheFirst) {
    auto first = converter(one_chunk_of(2).build(), true);
    ASSERT_EQ(first->parse(), 0) << log.all();
    const Bytes staged_media = ReadAll(first->staged_path());
    auto second = converter(one_chunk_of(3).build(), true);
    ASSERT_EQ(second->parse(), 0) << log.all();
    EXPECT_EQ(second->recording_path(), root() + "/" + final_name("0510"));
    EXPECT_EQ(files_below(root()),
              (std::set<std::string>{staged_name(true), staged_name(true) + "i",
                                     staged_name(true, "0510"), staged_name(true, "0510") + "i"}));
    EXPECT_TRUE(ReadAll(first->staged_path()) == staged_media);
}

// A clip without video makes no recording: no file, no path, and the MP4 file goes as before.
TEST_F(Mp4Staging, ClipWithoutFramesLeavesNoFile) {
    HandFile audio = one_chunk_of(2);
    audio.entry = box("mp4a", Bytes(28, 0));
    audio.handler = "soun";
    for (const bool staged : {false, true}) {
        SCOPED_TRACE(staged ? "staged" : "beside the final name");
        boost::filesystem::remove_all(root());
        auto p = converter(audio.build(), staged);
        EXPECT_EQ(p->parse(), 0) << log.all();
        EXPECT_EQ(files_below(root()), std::set<std::string>());
        EXPECT_EQ(p->recording_path(), "");
        EXPECT_EQ(p->staged_path(), "");
        EXPECT_FALSE(file_exists(source));
    }
}

// A converter whose process dies at once (as by kill -9) at a chosen point.
class DyingParser : public CapturingParser {
  public:
    using CapturingParser::CapturingParser;
    bool write_frame_to_ps(const Frame& frame) const override {
        if (die_at_frame >= 0 && frames.size() == static_cast<size_t>(die_at_frame)) {
            ::raise(SIGKILL);
        }
        return CapturingParser::write_frame_to_ps(frame);
    }
    int close_ps_file() override {
        const int result = CapturingParser::close_ps_file();
        if (die_after_finish) ::raise(SIGKILL);
        return result;
    }
    int die_at_frame = -1;
    bool die_after_finish = false;
};

// A conversion killed anywhere leaves nothing under a final name: only its staged files (which
// the retrieval clears with its staging directory), and the MP4 file.
TEST_F(Mp4Staging, KilledConversionLeavesNoFinalName) {
    for (const bool staged : {false, true}) {
        for (const bool after_finish : {false, true}) {
            SCOPED_TRACE(std::string(staged ? "staged" : "beside the final name") +
                         (after_finish ? ", killed before publishing" : ", killed at a frame"));
            boost::filesystem::remove_all(root());
            auto p = converter<DyingParser>(one_chunk_of(6).build(), staged);
            p->die_at_frame = after_finish ? -1 : 3;
            p->die_after_finish = after_finish;
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                p->parse();
                ::_exit(0);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
            EXPECT_TRUE(file_exists(source));
            EXPECT_EQ(files_below(root()),
                      (std::set<std::string>{staged_name(staged), staged_name(staged) + "i"}));
        }
    }
}

}  // namespace
}  // namespace rimvault
