// Documents the translator sends, and the conversion of downloaded files.
#include "rimvaultpi/kivserverimpl/KivServerImpl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "rimvaultpi/kivserverimpl/Guid.h"
#include "rimvaultpi/kivserverimpl/TestSupport.h"

namespace rimvault {
namespace {

namespace fs = boost::filesystem;
using testing::kDeclaration;
using testing::kGuid;
using testing::PostedDocument;
using testing::RecordingPoster;
using testing::TempDir;

// Replaces the converter with one that records each message and returns 0, so conversion tests see
// what would be converted without running a real conversion. Every outbound document lands in
// poster.documents.
class KivServerOutbound : public ::testing::Test {
  protected:
    KivServerOutbound() : server(poster.Poster()) {
        server.SetConverter([this](const kivsvr::rimvault::Message& message) {
            conversions.push_back(message);
            return 0;
        });
    }

    // Expects exactly one posted document. When there is none it returns a static empty one, so
    // the comparisons after it still run instead of indexing an empty vector.
    const PostedDocument& Only() {
        EXPECT_EQ(poster.documents.size(), 1u);
        static const PostedDocument none{"", 0};
        return poster.documents.empty() ? none : poster.documents.back();
    }

    RecordingPoster poster;
    CKivServerImpl server;
    std::vector<kivsvr::rimvault::Message> conversions;
    const Uuid id = ParseGuid(kGuid);
    // Each test gets its own directory; the conversion tests build their temporary and output
    // paths inside it.
    TempDir dir;
};

// A status request is a Delta document carrying Command 1, with start and stop as whole seconds,
// and is posted with flags 256.
TEST_F(KivServerOutbound, StatusRequest) {
    server.SendStatusRequest(id, 7, 3, FromSeconds(1000), FromSeconds(2000));
    EXPECT_EQ(
        Only().text,
        std::string(kDeclaration) +
            R"(<Kivrec Delta="1"><Devices ID="7"><Device Number="3"><Storage GUID="0f5a6c1e-2b3d-4e8f-9a0b-1c2d3e4f5a6b" Command="1" Start="1000" Stop="2000"/></Device></Devices></Kivrec>)");
    EXPECT_EQ(Only().flags, 256u);
}

// Times are cut to whole seconds toward zero: -1500 ms gives -1 rather than -2, and 2999 ms gives
// 2. The device number 4000000000 must print as unsigned.
TEST_F(KivServerOutbound, TimesAreTruncatedTowardZero) {
    server.SendStatusRequest(id, 2097152, 4000000000u, TimePoint(std::chrono::milliseconds(-1500)),
                             TimePoint(std::chrono::milliseconds(2999)));
    EXPECT_NE(
        Only().text.find(
            R"(<Devices ID="2097152"><Device Number="4000000000"><Storage GUID="0f5a6c1e-2b3d-4e8f-9a0b-1c2d3e4f5a6b" Command="1" Start="-1" Stop="2"/>)"),
        std::string::npos)
        << Only().text;
}

// The temporary directory passes through QuotedPath and then XML escaping. The name "say "hi" &
// go" first gains surrounding quotes and & before each quote and &; the quotes then become &quot;
// and each & becomes &amp;. The output directory is not sent, and the temporary directory must
// exist once the request returns.
TEST_F(KivServerOutbound, RetrievalRequestQuotesTheTemporaryDirectory) {
    const fs::path temporary = fs::path(dir.path()) / "say \"hi\" & go";
    server.SendRetrievalRequest(id, 7, 3, FromSeconds(1000), FromSeconds(2000), temporary,
                                fs::path(dir.path()) / "out");
    const std::string quoted =
        "&quot;" + dir.path() + "/say &amp;&quot;hi&amp;&quot; &amp;&amp; go&quot;";
    EXPECT_EQ(
        Only().text,
        std::string(kDeclaration) +
            R"(<Kivrec Delta="1"><Devices ID="7"><Device Number="3"><Storage GUID="0f5a6c1e-2b3d-4e8f-9a0b-1c2d3e4f5a6b" Command="2" Start="1000" Stop="2000" TmpFileDir=")" +
            quoted + R"("/></Device></Devices></Kivrec>)");
    EXPECT_EQ(Only().flags, 256u);
    EXPECT_TRUE(fs::is_directory(temporary));  // created for the download
}

// A regular file in the path makes the temporary directory impossible to create. No request is
// posted, only one level 75 log line naming the error code and the quoted path, with flags 64.
TEST_F(KivServerOutbound, RetrievalRequestWhoseDirectoryCannotBeMade) {
    std::ofstream(dir / "file") << "x";
    const fs::path temporary = fs::path(dir.path()) / "file" / "sub";
    server.SendRetrievalRequest(id, 7, 3, FromSeconds(1000), FromSeconds(2000), temporary,
                                fs::path(dir.path()) / "out");
    ASSERT_EQ(poster.documents.size(), 1u);
    EXPECT_EQ(poster.documents[0].text, std::string(kDeclaration) +
                                            "<log_msg level=\"75\">Error 'system:20' trying to "
                                            "create directory '\"" +
                                            temporary.string() + "\"'</log_msg>");
    EXPECT_EQ(poster.documents[0].flags, 64u);
}

// Reserving sends Command 4 with ReserveGB; cancelling sends Command 3 without it. Neither is a
// Delta document, and both use flags 4.
TEST_F(KivServerOutbound, Reservations) {
    server.ReserveDiskSpace(id, 7);
    server.CancelDiskSpaceReservation(id);
    ASSERT_EQ(poster.documents.size(), 2u);
    EXPECT_EQ(
        poster.documents[0].text,
        std::string(kDeclaration) +
            R"(<Kivrec><Storage ID="327680"><Reservation GUID="0f5a6c1e-2b3d-4e8f-9a0b-1c2d3e4f5a6b" Command="4" ReserveGB="7"/></Storage></Kivrec>)");
    EXPECT_EQ(
        poster.documents[1].text,
        std::string(kDeclaration) +
            R"(<Kivrec><Storage ID="327680"><Reservation GUID="0f5a6c1e-2b3d-4e8f-9a0b-1c2d3e4f5a6b" Command="3"/></Storage></Kivrec>)");
    EXPECT_EQ(poster.documents[0].flags, 4u);
    EXPECT_EQ(poster.documents[1].flags, 4u);
}

// Starting and done become Rimvault documents with Status 2 and 3 and the time in seconds. Errors
// log at level 75 and info at level 25, with the text XML-escaped. Status documents use flags 4
// and log lines use flags 64.
TEST_F(KivServerOutbound, StatusDocumentsAndLogLines) {
    server.SendRimvaultStarting(FromSeconds(1456826390));
    server.SendRimvaultDone(kiv::rimvault::RIMVAULT_DONE, FromSeconds(1456826400));
    server.LogError("x");
    server.LogInfo("a < b & c");
    ASSERT_EQ(poster.documents.size(), 4u);
    const std::string decl = kDeclaration;
    EXPECT_EQ(poster.documents[0].text,
              decl + R"(<Kivrec><Rimvault ID="5308416" Status="2" Time="1456826390"/></Kivrec>)");
    EXPECT_EQ(poster.documents[1].text,
              decl + R"(<Kivrec><Rimvault ID="5308416" Status="3" Time="1456826400"/></Kivrec>)");
    EXPECT_EQ(poster.documents[2].text, decl + R"(<log_msg level="75">x</log_msg>)");
    EXPECT_EQ(poster.documents[3].text, decl + R"(<log_msg level="25">a &lt; b &amp; c</log_msg>)");
    const unsigned long flags[] = {4, 4, 64, 64};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(poster.documents[i].flags, flags[i]) << i;
}

// A default-constructed Poster is an empty std::function; calling it throws
// std::bad_function_call, which the server lets through.
TEST_F(KivServerOutbound, UnsetPosterRaises) {
    CKivServerImpl unset{kivsvr::rimvault::Poster()};
    EXPECT_THROW(unset.ReserveDiskSpace(id, 1), std::bad_function_call);
}

// ---- conversion of downloaded files -------------------------------------------------------

class KivServerConversion : public KivServerOutbound {
  protected:
    // Registers the temporary and output directories of id through a retrieval request, then
    // clears the poster so each test sees only what conversion posts.
    void SetUp() override {
        fs::create_directories(temporary);
        server.SendRetrievalRequest(id, 7, 3, FromSeconds(1000), FromSeconds(2000), temporary,
                                    output);
        poster.Clear();
    }

    std::string MakeFile(const fs::path& path) {
        std::ofstream(path.string()) << "not really an mp4";
        return path.string();
    }

    // Type defaults to 1, which maps to flag 0x80 in RecordingFlagsFollowTheType.
    void Convert(const fs::path& file, kiv::ERecordingType type = kiv::ERecordingType(1)) {
        server.DecontainerizeAndStore(id, 7, 3, file, "Door", FromSeconds(1200), FromSeconds(1260),
                                      type);
    }

    const fs::path temporary = fs::path(dir.path()) / "tmp";
    const fs::path output = fs::path(dir.path()) / "out";
};

// The start of 1200999 ms is truncated to 1200 s. output_root is the output directory registered
// together with the file's temporary directory, and every unused field stays zero or empty. A
// successful conversion posts nothing.
TEST_F(KivServerConversion, BuildsTheConversionMessage) {
    const fs::path file = MakeFile(temporary / "clip.mp4");
    server.DecontainerizeAndStore(id, 2097152, 3, file, "Door",
                                  TimePoint(std::chrono::milliseconds(1200999)), FromSeconds(1260),
                                  kiv::ERecordingType(1));
    ASSERT_EQ(conversions.size(), 1u);
    const kivsvr::rimvault::Message& m = conversions[0];
    EXPECT_EQ(m.source, 2097152u);
    EXPECT_EQ(m.device, 3);
    EXPECT_EQ(m.start_time, 1200u);
    EXPECT_EQ(m.end_time, 1260u);
    EXPECT_EQ(m.source_path, file.string());
    EXPECT_EQ(m.input_name, "Door");
    EXPECT_EQ(m.output_root, output.string());
    EXPECT_EQ(m.record_flags, 0x80);
    EXPECT_EQ(m.record_flags2, 0);
    EXPECT_EQ(m.reserved, 0u);
    EXPECT_EQ(m.size, 0u);
    EXPECT_EQ(m.data, nullptr);
    EXPECT_EQ(m.stream, 0);
    EXPECT_EQ(m.channel_class, 0);
    EXPECT_TRUE(m.spare_text_1.empty());
    EXPECT_TRUE(m.spare_text_2.empty());
    EXPECT_TRUE(poster.documents.empty());
}

// Type 1 sets 0x80 and type 3 sets 0x40; every other value, including 0 and -1, sets no flag.
TEST_F(KivServerConversion, RecordingFlagsFollowTheType) {
    const struct {
        int type;
        uint8_t flags;
    } cases[] = {{1, 0x80}, {2, 0}, {3, 0x40}, {0, 0}, {-1, 0}};
    for (const auto& c : cases) {
        conversions.clear();
        Convert(MakeFile(temporary / "clip.mp4"), kiv::ERecordingType(c.type));
        ASSERT_EQ(conversions.size(), 1u) << c.type;
        EXPECT_EQ(conversions[0].record_flags, c.flags) << c.type;
    }
}

// The path is made canonical before the containment check and before it goes into the message, so
// both a .. detour and a symlink inside the directory give the real file's path.
TEST_F(KivServerConversion, RelativeNamesAndSymlinksInsideAreResolved) {
    fs::create_directories(temporary / "sub");
    MakeFile(temporary / "sub" / "clip.mp4");
    fs::create_symlink(temporary / "sub" / "clip.mp4", temporary / "link.mp4");
    Convert(temporary / "sub" / ".." / "sub" / "clip.mp4");
    Convert(temporary / "link.mp4");
    ASSERT_EQ(conversions.size(), 2u);
    EXPECT_EQ(conversions[0].source_path, (temporary / "sub" / "clip.mp4").string());
    EXPECT_EQ(conversions[1].source_path, (temporary / "sub" / "clip.mp4").string());
}

// Every candidate is refused with the same level 75 log line, which quotes the path as given, and
// the converter is never called. The tmp2 case shows that a path whose text merely begins with the
// temporary directory's text is not treated as inside it. The file outside must still exist
// afterwards.
TEST_F(KivServerConversion, FilesOutsideTheOperationsDirectoryAreNotTouched) {
    const fs::path outside = MakeFile(fs::path(dir.path()) / "precious.mp4");
    fs::create_symlink(outside, temporary / "link.mp4");
    fs::create_directories(temporary / "dir.mp4");
    fs::create_directories(fs::path(dir.path()) / "tmp2");
    MakeFile(fs::path(dir.path()) / "tmp2" / "clip.mp4");
    const fs::path rejected[] = {
        outside,
        temporary / ".." / "precious.mp4",
        temporary / "link.mp4",            // points outside
        temporary / "dir.mp4",             // not a regular file
        temporary / "missing.mp4",         // does not exist
        temporary,                         // the directory itself
        fs::path(dir.path()) / "tmp2" / "clip.mp4",  // a sibling whose name starts the same
        "/etc/passwd",
    };
    for (const fs::path& file : rejected) {
        poster.Clear();
        Convert(file);
        EXPECT_EQ(poster.Logs(),
                  std::vector<std::string>{
                      "75 Error 'not a regular file inside the temporary directory of operation " +
                      std::string(kGuid) + "' converting '" + QuotedPath(file.string()) + "'"})
            << file;
    }
    EXPECT_TRUE(conversions.empty());
    EXPECT_TRUE(fs::exists(outside));
}

// Directories are tracked per operation identifier. A file in another operation's temporary
// directory is refused for id. Each operation's file goes to its own output directory, whatever
// the order of requests. CancelDiskSpaceReservation drops id's directories, so the same file is
// refused afterwards.
TEST_F(KivServerConversion, OnlyTheOperationsOwnDirectoriesCount) {
    const Uuid other = ParseGuid("11111111-2222-4333-8444-555555555555");
    const fs::path otherTemporary = fs::path(dir.path()) / "other-tmp";
    server.SendRetrievalRequest(other, 7, 4, FromSeconds(1), FromSeconds(2), otherTemporary,
                                fs::path(dir.path()) / "other-out");
    const fs::path mine = MakeFile(temporary / "mine.mp4");
    const fs::path theirs = MakeFile(otherTemporary / "theirs.mp4");

    Convert(theirs);  // a file of the other operation
    EXPECT_TRUE(conversions.empty());

    // Each operation's files go under its own output directory, whichever request came last.
    Convert(mine);
    server.DecontainerizeAndStore(other, 7, 4, theirs, "x", FromSeconds(1), FromSeconds(2),
                                  kiv::ERecordingType(1));
    ASSERT_EQ(conversions.size(), 2u);
    EXPECT_EQ(conversions[0].output_root, output.string());
    EXPECT_EQ(conversions[1].output_root, (fs::path(dir.path()) / "other-out").string());

    // Once the reservation is given back, the operation's directories are forgotten.
    server.CancelDiskSpaceReservation(id);
    Convert(mine);
    EXPECT_EQ(conversions.size(), 2u);
}

// A second retrieval request for the same operation adds a directory pair rather than replacing
// the first. Each file goes to the output directory paired with the temporary directory that holds
// it.
TEST_F(KivServerConversion, EveryRetrievalRequestOfTheOperationCounts) {
    const fs::path second = fs::path(dir.path()) / "tmp-second";
    server.SendRetrievalRequest(id, 7, 3, FromSeconds(1000), FromSeconds(2000), second,
                                fs::path(dir.path()) / "out-second");
    Convert(MakeFile(temporary / "a.mp4"));
    Convert(MakeFile(second / "b.mp4"));
    ASSERT_EQ(conversions.size(), 2u);
    EXPECT_EQ(conversions[0].output_root, output.string());
    EXPECT_EQ(conversions[1].output_root, (fs::path(dir.path()) / "out-second").string());
}

// The temporary directory would lie under a regular file, so creating it fails and no pair is
// recorded. Even the file "plain", which sits in the given output directory, is then not
// converted.
TEST_F(KivServerConversion, FailedDirectoryCreationRegistersNothing) {
    const Uuid other = ParseGuid("11111111-2222-4333-8444-555555555555");
    MakeFile(fs::path(dir.path()) / "plain");
    server.SendRetrievalRequest(other, 7, 4, FromSeconds(1), FromSeconds(2),
                                fs::path(dir.path()) / "plain" / "x", dir.path());
    server.DecontainerizeAndStore(other, 7, 4, fs::path(dir.path()) / "plain", "x", FromSeconds(1),
                                  FromSeconds(2), kiv::ERecordingType(1));
    EXPECT_TRUE(conversions.empty());
}

}  // namespace
}  // namespace rimvault

namespace rimvault {
namespace {

// The default conversion: a real MP4, made by ffmpeg, downloaded into the operation's
// temporary directory, becomes a PS recording under the operation's output directory and is
// deleted.
TEST(KivServerRealConversion, ConvertsUnderTheOperationsOutputDirectory) {
    // Needs ffmpeg on the PATH. makeClip runs it through std::system and counts only exit status 0
    // as success, and the assertion stops the test when no clip could be made.
    TempDir dir;
    RecordingPoster poster;
    CKivServerImpl server(poster.Poster());
    const Uuid id = ParseGuid(kGuid);
    const fs::path temporary = fs::path(dir.path()) / "tmp";
    const fs::path output = fs::path(dir.path()) / "out";
    server.SendRetrievalRequest(id, 2097152, 3, FromSeconds(1456826400), FromSeconds(1456826460),
                                temporary, output);
    const auto makeClip = [](const fs::path& mp4) {
        const std::string command =
            "ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -t 1 -c:v libx264 -bf 0 "
            "-pix_fmt yuv420p '" +
            mp4.string() + "'";
        return std::system(command.c_str()) == 0;
    };
    const fs::path mp4 = temporary / "clip.mp4";
    ASSERT_TRUE(makeClip(mp4));
    poster.Clear();

    // SetConverter is not used here, so the server's own conversion runs. A stored outcome deletes
    // the MP4 and leaves exactly two files in a staging directory named .rimvault- followed by the
    // operation GUID. outcome.staged carries the operation, the staged path and the final
    // recording path under the output directory.
    const SClipOutcome outcome = server.DecontainerizeAndStore(
        id, 2097152, 3, mp4, "Door", FromSeconds(1456826400), FromSeconds(1456826401),
        kiv::ERecordingType(1));
    EXPECT_EQ(outcome.outcome, EClipOutcome::stored);
    EXPECT_FALSE(fs::exists(mp4));
    // Regular files under output, relative to it and sorted, so the staged and final layouts
    // compare as lists.
    const auto files = [&output] {
        std::vector<std::string> found;
        for (fs::recursive_directory_iterator entry(output), end; entry != end; ++entry) {
            if (fs::is_regular_file(entry->path())) {
                found.push_back(fs::relative(entry->path(), output).string());
            }
        }
        std::sort(found.begin(), found.end());
        return found;
    };
    // Staged in the operation's staging directory until the engine has its clip saved.
    const std::string staging = std::string(".rimvault-") + kGuid;
    ASSERT_EQ(files().size(), 2u);  // the media file and its index
    EXPECT_EQ(files()[0].compare(0, staging.size(), staging), 0) << files()[0];
    EXPECT_EQ(outcome.staged.operation, id);
    EXPECT_TRUE(fs::exists(outcome.staged.staged));
    EXPECT_EQ(outcome.staged.recording.compare(0, output.string().size(), output.string()), 0);

    // Publishing leaves exactly the recording and its index, the recording path with "i" appended,
    // at their final paths. A second publish finds nothing to do and still returns true. No log
    // line may be at level 75.
    EXPECT_TRUE(server.PublishRecording(outcome.staged));
    EXPECT_EQ(files(), (std::vector<std::string>{
                           fs::relative(outcome.staged.recording, output).string(),
                           fs::relative(outcome.staged.recording + "i", output).string()}));
    EXPECT_TRUE(server.PublishRecording(outcome.staged));  // again: nothing left to do
    for (const std::string& log : poster.Logs()) EXPECT_NE(log.compare(0, 3, "75 "), 0) << log;

    // An output directory that cannot be made: the clip is kept and reported as not stored.
    const fs::path blocked = fs::path(dir.path()) / "blocked";
    std::ofstream(blocked.string()) << "a file where the output directory should be";
    const fs::path retried = fs::path(dir.path()) / "tmp2";
    // The same operation gains a second directory pair, so the clip in tmp2 passes the containment
    // check and only the output side fails.
    server.SendRetrievalRequest(id, 2097152, 3, FromSeconds(1456826400), FromSeconds(1456826460),
                                retried, blocked / "out");
    const fs::path kept = retried / "clip.mp4";
    ASSERT_TRUE(makeClip(kept));
    EXPECT_EQ(server
                  .DecontainerizeAndStore(id, 2097152, 3, kept, "Door", FromSeconds(1456826400),
                                          FromSeconds(1456826401), kiv::ERecordingType(1))
                  .outcome,
              EClipOutcome::notStored);
    EXPECT_TRUE(fs::exists(kept));
}

}  // namespace
}  // namespace rimvault
