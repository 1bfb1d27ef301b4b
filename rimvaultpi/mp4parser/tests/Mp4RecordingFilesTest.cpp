// The file operations of recordings: names and their parsing, staging and staged paths, the
// free-name search, publishing from any point a crash may have left, and the removal of one
// operation's staging directory.

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>

#include "rimvaultpi/mp4parser/RecordingFiles.h"
#include "rimvaultpi/mp4parser/tests/Mp4TestSupport.h"

namespace rimvault {
namespace {

using namespace test;

// Two distinct operation identifiers of the form the staging functions accept; the second gives a
// staging directory that must survive the removal of the first's.
const char kOperation[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
const char kOtherOperation[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Turns a string into bytes, so that tests can write files with telling contents such as "our
// media" and "other media" and compare them after a publish.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The names in `directory`, sorted.
std::set<std::string> names_in(const std::string& directory) {
    // A std::set keeps the names sorted and unique, so a test can check a whole directory listing
    // with one equality.
    std::set<std::string> names;
    boost::system::error_code ec;
    // The error_code overloads never throw: a missing or unreadable directory ends the loop at
    // once and gives an empty set, which the publish test reads as an emptied staging directory.
    for (boost::filesystem::directory_iterator it(directory, ec), end; !ec && it != end;
         it.increment(ec)) {
        names.insert(it->path().filename().string());
    }
    return names;
}

// The second of the hour becomes MMSS, e.g. 5 * 60 + 9 = 309 gives "0509", and the channel becomes
// eight upper-case hex digits followed by "r.ps"; parsing must invert the name exactly.
TEST(RecordingFiles, FileNamesAndTheirParsing) {
    struct Case {
        int second;
        uint32_t channel;
        const char* name;
    };
    const Case cases[] = {
        {0, 0x00120380, "0000-00120380r.ps"},
        {5 * 60 + 9, 0x00120380, "0509-00120380r.ps"},
        {3599, 0xABCDEF12, "5959-ABCDEF12r.ps"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RecordingFileName(c.second, c.channel), c.name);
        int second = -1;
        uint32_t channel = 0;
        ASSERT_TRUE(ParseRecordingFileName(c.name, second, channel));
        EXPECT_EQ(second, c.second);
        EXPECT_EQ(channel, c.channel);
    }
    // Each of these is refused: an index suffix, the leading dot of a staged file, minute 60,
    // second 60, lower-case hex, a wrong separator, a non-digit, seven hex digits and a wrong
    // letter before the extension.
    for (const char* other : {"", "0509-00120380r.psi", ".0509-00120380r.ps", "6000-00120380r.ps",
                              "0560-00120380r.ps", "0509-00abcdefr.ps", "0509_00120380r.ps",
                              "05a9-00120380r.ps", "0509-0012038r.ps", "0509-00120380x.ps"}) {
        // Second and channel are preset, and only the boolean result is checked for a refused
        // name.
        int second = 0;
        uint32_t channel = 0;
        EXPECT_FALSE(ParseRecordingFileName(other, second, channel)) << other;
    }
}

TEST(RecordingFiles, StagingDirectoryAndStagedPaths) {
    const std::string id = kOperation;
    // One or several trailing slashes of the root collapse, so the staging directory is one hidden
    // ".rimvault-" entry directly below the root, and the root "/" gives a single slash.
    EXPECT_EQ(StagingDirectory("/srv/rec", id), "/srv/rec/.rimvault-" + id);
    EXPECT_EQ(StagingDirectory("/srv/rec/", id), "/srv/rec/.rimvault-" + id);
    EXPECT_EQ(StagingDirectory("/srv/rec//", id), "/srv/rec/.rimvault-" + id);
    EXPECT_EQ(StagingDirectory("/", id), "/.rimvault-" + id);

    struct Case {
        const char* recording;
        const char* staging;
        const char* staged;
    };
    // A staged name flattens the year, month, day and hour directories into a prefix, e.g.
    // 2026/12/13/06 with 0215-00200380r.ps gives "2026121306-0215-00200380r.ps", so one staging
    // directory can hold every hour; an empty staging directory instead hides the file with a
    // leading dot beside its final name.
    const Case cases[] = {
        {"/srv/rec/2026/12/13/06/0215-00200380r.ps", "/srv/rec/.op",
         "/srv/rec/.op/2026121306-0215-00200380r.ps"},
        {"/srv/rec/2026/12/13/06/0215-00200380r.ps", "/srv/rec/.op/",
         "/srv/rec/.op/2026121306-0215-00200380r.ps"},
        {"rec//2026/12/13/06/0215-00200380r.ps", "st", "st/2026121306-0215-00200380r.ps"},
        {"/2026/12/13/06/0215-00200380r.ps", "/st", "/st/2026121306-0215-00200380r.ps"},
        {"/srv/rec/2026/12/13/06/0215-00200380r.ps", "",
         "/srv/rec/2026/12/13/06/.0215-00200380r.ps"},
        {"0215-00200380r.ps", "", ".0215-00200380r.ps"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.recording) + " in \"" + c.staging + "\"");
        EXPECT_EQ(StagedRecordingPath(c.recording, c.staging), c.staged);
    }
}

TEST(RecordingFiles, FreeNameSearch) {
    TempDir dir;
    // The directory stands for one hour of recordings; path(second) gives the final media name of
    // that second for this channel.
    const std::string hour = dir / "14";
    ASSERT_TRUE(boost::filesystem::create_directories(hour));
    const uint32_t channel = 0x00120380;
    auto path = [&](int second) { return hour + "/" + RecordingFileName(second, channel); };
    // Media or a lone index at a final name takes that name, while a dot-prefixed staged file does
    // not, as the case "media taken, next reserved" shows by getting 512.
    WriteAll(path(509), {1});                     // a recording
    WriteAll(path(511) + "i", {1});               // a lone index
    WriteAll(path(3599), {1});                    // 59:59
    WriteAll(path(3597), {1});                    // 59:57
    WriteAll(hour + "/.0512-00120380r.ps", {1});  // a staged file does not take the name

    struct Case {
        const char* name;
        int start;
        std::set<int> reserved;
        int expected;  // -1: no name
    };
    // The search goes forward from the start past taken or reserved names; at the end of the hour
    // it goes back instead, e.g. from 3598 with 3598 reserved and 3597 taken it gives 3596. A
    // start outside 0 to 3599 gives an empty path.
    const Case cases[] = {
        {"free start", 100, {}, 100},
        {"media taken", 509, {}, 510},
        {"media taken, next reserved", 509, {510}, 512},
        {"lone index takes the name", 511, {}, 512},
        {"reserved start", 100, {100, 101}, 102},
        {"59:59 taken: the nearest free second before", 3599, {}, 3598},
        {"59:58 reserved, 59:57 taken", 3598, {3598}, 3596},
        {"start out of range", 3600, {}, -1},
        {"negative start", -1, {}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The predicate is asked about a media path, the final name without the index suffix, and
        // matches only the seconds the case lists.
        auto reserved = [&](const std::string& media) {
            for (int s : c.reserved) {
                if (media == path(s)) return true;
            }
            return false;
        };
        EXPECT_EQ(FreeRecordingPath(hour, c.start, channel, reserved),
                  c.expected < 0 ? "" : path(c.expected));
    }
    // No predicate, and every name of the hour reserved.
    EXPECT_EQ(FreeRecordingPath(hour + "/", 509, channel, nullptr), path(510));
    // With every name reserved, neither direction finds a free second, so the result is the empty
    // path.
    EXPECT_EQ(FreeRecordingPath(hour, 0, channel, [](const std::string&) { return true; }), "");
}

// One starting point of a publish per case, as a crash may leave it; then the files must be under
// exactly one name, with the staged bytes.
TEST(RecordingFiles, PublishFromEveryState) {
    const uint32_t channel = 0x00200380;
    struct Case {
        const char* name;
        bool staged_media, staged_index;
        // Files already at final names before the call: second of the hour, media, index,
        // and whether they are this recording's (else another's).
        struct Final {
            int second;
            bool media, index, ours;
        };
        std::vector<Final> finals;
        PublishResult result;
        int published_second;  // -1: none
    };
    // Each case is a state a crash may leave: a staged media whose index is already at the final
    // name still publishes, a staged media whose index is nowhere is missing, and a name held by
    // another recording, even by its lone index, moves the publish to the next second, 216.
    const Case cases[] = {
        {"fresh", true, true, {}, PublishResult::published, 215},
        {"index moved, media not",
         true,
         false,
         {{215, false, true, true}},
         PublishResult::published,
         215},
        {"both moved",
         false,
         false,
         {{215, true, true, true}},
         PublishResult::already_published,
         215},
        {"nothing anywhere", false, false, {}, PublishResult::missing, -1},
        {"staged media whose index is nowhere", true, false, {}, PublishResult::missing, -1},
        {"staged index alone", false, true, {}, PublishResult::missing, -1},
        {"final name taken by another recording",
         true,
         true,
         {{215, true, true, false}},
         PublishResult::published,
         216},
        {"final name taken by a lone index",
         true,
         true,
         {{215, false, true, false}},
         PublishResult::published,
         216},
        {"taken, and the index moved to the next name",
         true,
         false,
         {{215, true, true, false}, {216, false, true, true}},
         PublishResult::published,
         216},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Each case gets a fresh temporary root and staging directory, so no state carries from
        // one case to the next.
        const std::string staging = StagingDirectory(dir.path(), kOperation);
        ASSERT_TRUE(boost::filesystem::create_directories(staging));
        // The hour directory is made only when a case puts files at final names; in the other
        // cases the publish itself must make it.
        const std::string hour = dir / "2026/12/13/06";  // made by the publish if needed
        auto final_path = [&](int second) {
            return hour + "/" + RecordingFileName(second, channel);
        };
        const std::string recording = final_path(215);
        // The staged media path is derived from the final path; its index is the same path with
        // "i" appended.
        const std::string staged = StagedRecordingPath(recording, staging);
        const Bytes media = text("our media"), index = text("our index");
        const Bytes other_media = text("other media"), other_index = text("other index");
        if (c.staged_media) WriteAll(staged, media);
        if (c.staged_index) WriteAll(staged + "i", index);
        for (const auto& f : c.finals) {
            boost::filesystem::create_directories(hour);
            if (f.media) WriteAll(final_path(f.second), f.ours ? media : other_media);
            if (f.index) WriteAll(final_path(f.second) + "i", f.ours ? index : other_index);
        }

        std::string published, error;
        // published receives the final path actually used, which differs from recording when the
        // name was taken.
        EXPECT_EQ(PublishRecording(staged, recording, published, error), c.result) << error;
        // When nothing could be published, the path stays empty and an error message must be
        // given.
        if (c.published_second < 0) {
            EXPECT_EQ(published, "");
            EXPECT_NE(error, "");
            continue;
        }
        EXPECT_EQ(error, "");
        ASSERT_EQ(published, final_path(c.published_second));
        EXPECT_EQ(ReadAll(published), media);
        EXPECT_EQ(ReadAll(published + "i"), index);
        // A successful publish leaves the staging directory empty, so both staged files were moved
        // out of it.
        EXPECT_TRUE(names_in(staging).empty());
        // Files of another recording at a taken name must keep their bytes.
        for (const auto& f : c.finals) {  // another recording stays as it was
            if (f.ours) continue;
            if (f.media) {
                EXPECT_EQ(ReadAll(final_path(f.second)), other_media);
            }
            if (f.index) {
                EXPECT_EQ(ReadAll(final_path(f.second) + "i"), other_index);
            }
        }
        // Once more, as after a crash before the caller noted the result.
        std::string again;
        // Publishing again to the published path must be recognised as done and report the same
        // path, so a retry after a crash changes nothing.
        EXPECT_EQ(PublishRecording(staged, published, again, error),
                  PublishResult::already_published);
        EXPECT_EQ(again, published);
    }
}

TEST(RecordingFiles, PublishThatCannotMakeTheDirectoryFails) {
    TempDir dir;
    WriteAll(dir / "file", {1});
    const std::string staged = dir / ".0215-00200380r.ps";
    WriteAll(staged, text("media"));
    WriteAll(staged + "i", text("index"));
    std::string published, error;
    // The final path runs through a regular file, so the hour directory cannot be made: the result
    // is failed with the system's message, and both staged files stay where they were.
    EXPECT_EQ(PublishRecording(staged, dir / "file/06/0215-00200380r.ps", published, error),
              PublishResult::failed);
    EXPECT_NE(error.find("is not a directory"), std::string::npos) << error;
    EXPECT_EQ(published, "");
    EXPECT_EQ(ReadAll(staged), text("media"));  // nothing moved
    EXPECT_EQ(ReadAll(staged + "i"), text("index"));

    // SyncDirectory reports false and the system error text for a directory that does not exist.
    EXPECT_FALSE(SyncDirectory(dir / "missing", error));
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

TEST(RecordingFiles, RemoveStagingDirectoryRemovesOnlyItsOwn) {
    TempDir dir, outside;
    const std::string mine = StagingDirectory(dir.path(), kOperation);
    const std::string other = StagingDirectory(dir.path(), kOtherOperation);
    // mine holds a subdirectory, a staged file and a symbolic link to a directory outside the
    // root; another operation's staging directory and a published hour sit beside it.
    for (const std::string& d : {mine + "/sub", other, dir / "2026/12/13/06"}) {
        ASSERT_TRUE(boost::filesystem::create_directories(d));
    }
    WriteAll(mine + "/2026121306-0215-00200380r.ps", {1});
    WriteAll(mine + "/sub/x", {1});
    WriteAll(other + "/2026121306-0216-00200380r.ps", {1});
    WriteAll(dir / "2026/12/13/06/0215-00200380r.ps", {1});
    WriteAll(outside / "kept", {1});
    ASSERT_EQ(::symlink(outside.path().c_str(), (mine + "/link").c_str()), 0);

    std::string error;
    // Removal must delete the whole tree of its own operation, subdirectories included, without
    // following the link and without touching the other staging directory or the date tree.
    EXPECT_TRUE(RemoveStagingDirectory(dir.path() + "/", kOperation, error)) << error;
    EXPECT_FALSE(file_exists(mine));
    EXPECT_EQ(names_in(dir.path()),
              (std::set<std::string>{"2026", ".rimvault-" + std::string(kOtherOperation)}));
    EXPECT_TRUE(file_exists(other + "/2026121306-0216-00200380r.ps"));
    EXPECT_TRUE(file_exists(dir / "2026/12/13/06/0215-00200380r.ps"));
    EXPECT_TRUE(file_exists(outside / "kept"));  // a link inside is not followed

    // A second removal of a directory that is already absent still succeeds.
    EXPECT_TRUE(RemoveStagingDirectory(dir.path(), kOperation, error)) << error;  // gone already
    // Ids that are empty, that climb out with "..", that are one character short, that are a
    // wildcard or that hold a slash are refused with a message, and the other operation's
    // directory survives each attempt.
    for (const char* bad : {"", "..", "../x", "0f8fad5b-d9cb-469f-a165-70867728950", "*",
                            "0f8fad5b/d9cb-469f-a165-70867728950e"}) {
        error.clear();
        EXPECT_FALSE(RemoveStagingDirectory(dir.path(), bad, error)) << bad;
        EXPECT_NE(error, "") << bad;
    }
    EXPECT_TRUE(file_exists(other));
}

}  // namespace
}  // namespace rimvault
