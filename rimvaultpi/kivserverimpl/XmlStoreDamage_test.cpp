// Damaged state files: kept aside under a dated name, never written over, and read as far as they
// are whole.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <climits>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "rimvaultpi/kivserverimpl/Guid.h"
#include "rimvaultpi/kivserverimpl/TestSupport.h"
#include "rimvaultpi/kivserverimpl/XmlStoreTestUtil.h"

namespace rimvault {
namespace {

using namespace xmlstoretest;

SRimvaultState FullState() {
    SRimvaultState state;
    state.disconnectRecords = {Record(3, 9, kT, 4), Record(3, 10, kT + 1), Record(5, 1, kT + 2)};
    SRetrieveOperation a = Operation(2097152, 3, kGuidA, kT, kT + 600, 1);
    a.directories = {{"/tmp/a <&>", "/out/a"}};
    a.storedClips = {StoredClip(kT + 1, kT + 60, 1, "gate"),
                     StoredClip(kT + 60, kT + 120, 1, "gate\n2"),
                     StoredClip(kT + 120, kT + 180, 2)};
    state.operations = {a, Operation(7, 1, kGuidB, kT, kT + 5, 0)};
    state.stagedRecordings = {StagedRecording(kGuidA, "/out/a/.s/1.ps", "/out/a/1.ps"),
                              StagedRecording(kGuidA, "/out/a/.s/2.ps", "/out/a/2.ps")};
    return state;
}

// `restored` is the first `counts` records of `written`, kind by kind, and of the first
// operation's clips.
struct Counts {
    size_t gaps, operations, clips, recordings;
    size_t directories = 1;  // of the first operation
};

void ExpectRestored(const SRimvaultState& restored, const SRimvaultState& written, Counts n) {
    ASSERT_EQ(restored.disconnectRecords.size(), n.gaps);
    for (size_t i = 0; i < n.gaps; ++i) {
        EXPECT_EQ(restored.disconnectRecords[i].key, written.disconnectRecords[i].key);
        EXPECT_EQ(restored.disconnectRecords[i].disconnectedAt,
                  written.disconnectRecords[i].disconnectedAt);
    }
    ASSERT_EQ(restored.operations.size(), n.operations);
    if (n.operations != 0) {
        ExpectSameOperation(restored.operations[0], written.operations[0], n.clips, n.directories);
    }
    if (n.operations > 1) ExpectSameOperation(restored.operations[1], written.operations[1], 0, 0);
    ASSERT_EQ(restored.stagedRecordings.size(), n.recordings);
    for (size_t i = 0; i < n.recordings; ++i) {
        ExpectSameRecording(restored.stagedRecordings[i], written.stagedRecordings[i]);
    }
}

// The file FullState() writes.
std::string FullStateText() {
    TempDir dir;
    CXmlStore writer(dir / rimvaultStateFilename);
    SRimvaultState state = FullState();
    writer.WriteRimvaultState(state);
    return ReadText(writer.Path());
}

enum class Damage { text, unreadable, directory };

struct DamageCase {
    const char* name;
    Damage kind;
    std::string text;     // the file's bytes (kind text and unreadable)
    Counts restored;      // records of FullState() that are given back
    const char* problem;  // damage: the start of what is in parentheses; else the reason
};

// A damaged or unreadable file gives back every record that still reads, is kept byte for
// byte under a new name beside it, and is never written over.
void ExpectKeptAside(const DamageCase& c) {
    SCOPED_TRACE(c.name);
    const SRimvaultState full = FullState();
    TempDir dir;
    CXmlStore store(dir / rimvaultStateFilename, [] { return FromSeconds(kNow); });
    const std::string kept = store.Path() + kKeptSuffix;
    if (c.kind == Damage::directory) {
        fs::create_directory(store.Path());
    } else {
        PutFile(store.Path(), c.text);
    }
    if (c.kind == Damage::unreadable) ::chmod(store.Path().c_str(), 0);

    SRimvaultState restored;
    const SStateReadReport report = store.ReadRimvaultState(restored);
    EXPECT_FALSE(report.missing);
    ASSERT_EQ(report.problems.size(), 1u) << Joined(report.problems);
    const std::string& problem = report.problems[0];
    if (c.kind == Damage::text) {
        const size_t records = c.restored.gaps + c.restored.operations + c.restored.recordings;
        const std::string ending = "); " + std::to_string(records) + " records restored from it";
        EXPECT_EQ(problem.rfind(store.Path() + " is damaged (" + c.problem, 0), 0u) << problem;
        EXPECT_TRUE(problem.size() > ending.size() &&
                    problem.compare(problem.size() - ending.size(), ending.size(), ending) == 0)
            << problem;
    } else {
        EXPECT_EQ(problem, "cannot read " + store.Path() + ": " + c.problem);
    }
    ExpectRestored(restored, full, c.restored);
    EXPECT_EQ(report.notes,
              std::vector<std::string>{std::string("kept the ") +
                                       (c.kind == Damage::text ? "damaged" : "unreadable") +
                                       " state file as " + kept});
    EXPECT_FALSE(fs::exists(store.Path()));
    if (c.kind == Damage::unreadable) ::chmod(kept.c_str(), 0644);
    if (c.kind == Damage::directory) {
        EXPECT_TRUE(fs::is_directory(kept));
    } else {
        EXPECT_EQ(ReadText(kept), c.text);
    }

    // The next write makes a new file and leaves the kept one alone.
    SRimvaultState again = restored;
    store.WriteRimvaultState(again);
    SRimvaultState reread;
    EXPECT_TRUE(store.ReadRimvaultState(reread).problems.empty());
    ExpectRestored(reread, full, c.restored);
    if (c.kind != Damage::directory) {
        EXPECT_EQ(ReadText(kept), c.text);
    }
}

TEST(XmlStoreDamage, DamagedFiles) {
    const std::string whole = FullStateText();
    auto upTo = [&](const std::string& marker, size_t extra) {
        return whole.substr(0, whole.find(marker) + extra);
    };
    std::string withNul = whole;
    withNul[withNul.find("Number=\"1\"")] = '\0';  // the third gap, line 8
    const std::string binary("\x00\xff\xfe<\x01>\n\x80", 8);
    const Counts all{3, 2, 3, 2};
    const DamageCase cases[] = {
        {"cut right after a complete record",
         Damage::text,
         upTo("DisconnectTime=\"1600000001\"/>", 29),
         {2, 0, 0, 0},
         "XML_ERROR_"},
        {"cut after a complete line",
         Damage::text,
         upTo("<Device Number=\"1\"", 0),
         {2, 0, 0, 0},
         "XML_ERROR_"},
        {"cut in the middle of a clip list",
         Damage::text,
         upTo("Stop=\"1600000120\"", 5),
         {3, 1, 1, 0},
         "XML_ERROR_"},
        {"cut in the last staged recording",
         Damage::text,
         upTo("/out/a/2.ps", 0),
         {3, 2, 3, 1},
         "XML_ERROR_"},
        {"junk after the end", Damage::text, whole + "junk\n", all,
         "XML_ERROR_PARSING_TEXT at line 24"},
        {"a second root after the end", Damage::text, whole + "<Kivrec/>\n", all,
         "a second root element at line 24"},
        {"binary bytes after the end", Damage::text, whole + binary, all, "a NUL byte at line 24"},
        {"a NUL byte in a record", Damage::text, withNul, {2, 2, 3, 2}, "a NUL byte at line 8"},
        {"empty", Damage::text, "", {0, 0, 0, 0}, "XML_ERROR_EMPTY_DOCUMENT"},
        {"only the declaration",
         Damage::text,
         upTo("<Kivrec>", 0),
         {0, 0, 0, 0},
         "no root element"},
        // Permissions do not stop root; this fails the read for anyone.
        {"a directory in its place", Damage::directory, "", {0, 0, 0, 0}, "Is a directory"},
    };
    for (const DamageCase& c : cases) ExpectKeptAside(c);
}

TEST(XmlStoreDamage, FileNotReadableByThisUser) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
    ExpectKeptAside({"not readable by this user",
                     Damage::unreadable,
                     FullStateText(),
                     {0, 0, 0, 0},
                     "Permission denied"});
}

// A second damaged file within the same second does not replace the first one kept.
TEST(XmlStoreDamage, KeptFilesAreNotReplaced) {
    TempDir dir;
    CXmlStore store(dir / rimvaultStateFilename, [] { return FromSeconds(kNow); });
    const std::string kept = store.Path() + kKeptSuffix;
    for (const char* text : {"first", "second", "third"}) {
        PutFile(store.Path(), text);
        SRimvaultState state;
        store.ReadRimvaultState(state);
    }
    EXPECT_EQ(ReadText(kept), "first");
    EXPECT_EQ(ReadText(kept + "-1"), "second");
    EXPECT_EQ(ReadText(kept + "-2"), "third");
}

// When a damaged file cannot be moved aside, no write replaces it until it is gone.
TEST(XmlStoreDamage, DamagedFileThatCannotBeMovedIsNotWrittenOver) {
    TempDir dir;
    // A name so long that the name of the kept copy is too long for the file system.
    const std::string path = dir / std::string(240, 's');
    CXmlStore store(path, [] { return FromSeconds(kNow); });
    const std::string damaged =
        "<Kivrec>\n<Devices ID=\"3\">\n"
        "<Device Number=\"1\" DisconnectTime=\"1600000000\"/>\n";
    PutFile(path, damaged);
    SRimvaultState state;
    const SStateReadReport report = store.ReadRimvaultState(state);
    EXPECT_EQ(state.disconnectRecords.size(), 1u);
    ASSERT_EQ(report.problems.size(), 2u) << Joined(report.problems);
    EXPECT_EQ(report.problems[0].rfind(path + " is damaged (", 0), 0u);
    EXPECT_EQ(report.problems[1].rfind(
                  "cannot keep " + path + " as " + path + kKeptSuffix + ": File name too long", 0),
              0u)
        << report.problems[1];
    EXPECT_TRUE(report.notes.empty());

    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            store.WriteRimvaultState(state);
            ADD_FAILURE() << "written over the damaged file";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()).rfind("not saving the state over " + path, 0), 0u)
                << error.what();
        }
    }
    EXPECT_EQ(ReadText(path), damaged);

    // Once it is moved away, the state is saved again, and from then on as usual.
    fs::rename(path, dir / "moved");
    store.WriteRimvaultState(state);
    store.WriteRimvaultState(state);
    SRimvaultState reread;
    EXPECT_TRUE(store.ReadRimvaultState(reread).problems.empty());
    EXPECT_EQ(reread.disconnectRecords.size(), 1u);
}

// Every cut of a written file reads without a crash, restores exactly the records complete
// before the cut, and is kept aside as it was.
TEST(XmlStoreDamage, EveryTruncationKeepsTheCompleteRecords) {
    TempDir dir;
    CXmlStore store(dir / rimvaultStateFilename, [] { return FromSeconds(kNow); });
    const std::string kept = store.Path() + kKeptSuffix;
    const SRimvaultState full = FullState();
    SRimvaultState copy = full;
    store.WriteRimvaultState(copy);
    const std::string whole = ReadText(store.Path());

    // Where each record's element ends, by kind.
    auto ends = [&](const char* start) {
        std::vector<size_t> positions;
        for (size_t at = whole.find(start); at != std::string::npos;
             at = whole.find(start, at + 1)) {
            positions.push_back(whole.find('>', at) + 1);
        }
        return positions;
    };
    const std::vector<size_t> gaps = ends("<Device "), operations = ends("<Operation "),
                              clips = ends("<Clip "), directories = ends("<Directories "),
                              recordings = ends("<Recording ");
    ASSERT_EQ(clips.size(), 3u);
    auto before = [](const std::vector<size_t>& positions, size_t length) {
        return static_cast<size_t>(std::count_if(positions.begin(), positions.end(),
                                                 [length](size_t end) { return end <= length; }));
    };

    for (size_t length = 0; length < whole.size(); ++length) {
        SCOPED_TRACE(length);
        PutFile(store.Path(), whole.substr(0, length));
        SRimvaultState restored;
        const SStateReadReport report = store.ReadRimvaultState(restored);
        if (length + 1 == whole.size()) {
            // Only the last line feed is missing: the file is whole.
            EXPECT_TRUE(report.problems.empty());
            ExpectRestored(restored, full, {3, 2, 3, 2});
            continue;
        }
        ASSERT_EQ(report.problems.size(), 1u) << Joined(report.problems);
        EXPECT_NE(report.problems[0].find(" is damaged ("), std::string::npos);
        // Clips and directories come after their operation's opening line.
        ExpectRestored(restored, full,
                       {before(gaps, length), before(operations, length), before(clips, length),
                        before(recordings, length), before(directories, length)});
        EXPECT_EQ(ReadText(kept), whole.substr(0, length));
        fs::remove(kept);
    }
}

}  // namespace
}  // namespace rimvault
