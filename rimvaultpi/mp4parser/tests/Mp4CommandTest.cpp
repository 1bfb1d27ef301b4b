// The conversion command over a converter type: runs it, answers 3 without one, ignores cancel,
// keeps exceptions inside, and owns the converter for its own lifetime.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "rimvaultpi/mp4parser/Mp4Parser.h"
#include "rimvaultpi/mp4parser/tests/Mp4TestSupport.h"
#include "rimvaultpi/synclayer/VideoContainerConverterCommand.h"

namespace rimvault {
namespace {

using kivsvr::rimvault::ICommand;
using kivsvr::rimvault::Message;
using kivsvr::rimvault::Poster;
using kivsvr::rimvault::VideoContainerConverterCommand;

// A global record, because each converter is built inside the command and has no other way to
// report. SetUp resets it before every test.
struct Counts {
    int made = 0;
    int parsed = 0;
    int destroyed = 0;
    std::string source;
};
Counts counts;

struct FakeConverter {
    FakeConverter(const Message& message, Poster poster) {
        ++counts.made;
        counts.source = message.source_path;
        // Calls a non-null poster once, so the test can see that the command handed its poster on.
        if (poster) poster(std::string(), 0);
    }
    ~FakeConverter() { ++counts.destroyed; }
    int parse() {
        ++counts.parsed;
        // An unusual result, so a test can tell that execute passes parse's value through
        // unchanged.
        return 7;
    }
};

struct UnmakeableConverter {
    // Throws during construction, which leaves the command without a converter.
    UnmakeableConverter(const Message&, Poster) { throw std::runtime_error("no converter"); }
    int parse() {
        ++counts.parsed;
        return 0;
    }
};

struct ThrowingConverter {
    ThrowingConverter(const Message&, Poster) {}
    // Throws from parse, so execute itself has to absorb the exception.
    int parse() { throw std::runtime_error("failed"); }
};

class Mp4Command : public ::testing::Test {
  protected:
    void SetUp() override { counts = Counts(); }
};

TEST_F(Mp4Command, RunsTheConverterAndOwnsIt) {
    Message message;
    message.source_path = "/tmp/clip.mp4";
    int posted = 0;
    {
        // The inner block ends the command's life, so the destroyed count checked after it shows
        // that the converter went with it.
        VideoContainerConverterCommand<FakeConverter> command(
            message, [&](const std::string&, unsigned long) { ++posted; });
        // Calls go through the ICommand base, as the plug-in makes them.
        ICommand& as_command = command;
        EXPECT_EQ(counts.made, 1);
        EXPECT_EQ(counts.source, "/tmp/clip.mp4");
        EXPECT_EQ(posted, 1);  // the converter got the poster
        EXPECT_EQ(as_command.cancel(), 0);
        EXPECT_EQ(counts.parsed, 0);         // cancel does nothing ...
        EXPECT_EQ(as_command.execute(), 7);  // ... and does not stop a later execute
        EXPECT_EQ(counts.parsed, 1);
        EXPECT_EQ(counts.destroyed, 0);
        ASSERT_NE(command.converter(), nullptr);  // still there for its results
        EXPECT_EQ(command.converter()->parse(), 7);
    }
    EXPECT_EQ(counts.destroyed, 1);
}

TEST_F(Mp4Command, WithoutAConverterExecuteAnswersThree) {
    // The constructor's exception does not escape: converter() stays null and execute answers 3
    // without parsing.
    VideoContainerConverterCommand<UnmakeableConverter> command(Message(), nullptr);
    EXPECT_EQ(command.converter(), nullptr);
    EXPECT_EQ(command.execute(), 3);
    EXPECT_EQ(command.cancel(), 0);
    EXPECT_EQ(counts.parsed, 0);
}

TEST_F(Mp4Command, ExceptionOfTheConversionStaysInside) {
    VideoContainerConverterCommand<ThrowingConverter> command(Message(), nullptr);
    EXPECT_EQ(command.execute(), 1);
}

// The instance the plug-in uses, on a file that is not MP4: the converter's result and log.
TEST_F(Mp4Command, OverTheMp4Converter) {
    test::TempDir dir;
    // Nine bytes that do not form a valid MP4.
    test::WriteAll(dir / "clip.mp4", {'n', 'o', 't', ' ', 'm', 'p', '4', '.', '.'});
    test::LogRecorder log;
    VideoContainerConverterCommand<Mp4Parser> command(
        test::conversion_message(dir / "clip.mp4", dir.path(), 0), log.poster());
    EXPECT_EQ(command.execute(), 1);
    // Level 75 is the error level.
    EXPECT_TRUE(log.has(75, "Unsupported file format - " + (dir / "clip.mp4") + ".\n"))
        << log.all();
    // The source file is removed even when the conversion fails.
    EXPECT_FALSE(test::file_exists(dir / "clip.mp4"));
    ASSERT_NE(command.converter(), nullptr);
    EXPECT_EQ(command.converter()->recording_path(), "");
    EXPECT_EQ(command.converter()->staged_path(), "");
}

// The plug-in's way: a conversion into a staging directory, then the converter's results.
TEST_F(Mp4Command, StagedResultsAfterExecute) {
    if (!test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
    // UTC fixes how the start time maps to the dated directories checked below.
    test::ScopedTimeZone zone("UTC");
    test::TempDir dir;
    const std::string clip = dir / "clip.mp4";
    test::WriteAll(clip, test::ReadAll(test::media_file("plain")));
    Message message = test::conversion_message(clip, dir / "rec", 1457359509);
    message.staging_directory = dir / "rec/.staging";
    VideoContainerConverterCommand<Mp4Parser> command(message, nullptr);
    EXPECT_EQ(command.execute(), 0);
    ASSERT_NE(command.converter(), nullptr);
    // The final name is decided at execute, but only the staged files exist. Publishing is a
    // separate step.
    EXPECT_EQ(command.converter()->recording_path(), dir / "rec/2016/03/07/14/0509-00120380r.ps");
    EXPECT_EQ(command.converter()->staged_path(),
              dir / "rec/.staging/2016030714-0509-00120380r.ps");
    EXPECT_TRUE(test::file_exists(command.converter()->staged_path() + "i"));
    EXPECT_FALSE(test::file_exists(command.converter()->recording_path()));
}

}  // namespace
}  // namespace rimvault
