/*
 * Shared by the state file tests: times and identifiers the reader accepts, raw file helpers,
 * field-by-field checks of what was read back, and a fixture. The fixture owns a temporary
 * directory and a store whose clock always returns kNow. Write stores a state through that store
 * and returns the file's text. Put replaces the file with any bytes, including ones the writer
 * would never produce. Read appends what the store reads into `read`.
 */
#pragma once
// What the state file tests share: times, identifiers, file helpers and a store fixture.
#include "rimvaultpi/kivserverimpl/XmlStore.h"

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
#include "tests/support/Files.h"

namespace rimvault {
namespace xmlstoretest {

namespace fs = boost::filesystem;
using testing::Operation;
using testing::Record;
using testing::StagedRecording;
using testing::StoredClip;
using testing::TempDir;

// 2026-12-13T06:20:00Z: the clock of the stores under test, which names kept damaged files.
constexpr int64_t kNow = 1797142800;
const char* const kKeptSuffix = ".damaged-20261213T062000Z";
// A time the reader accepts, and the first one.
constexpr int64_t kT = 1600000000;
// Equals xmlstore::kFirstTime, the lowest time written or read; kFirst - 1 is the first time
// rejected.
constexpr int64_t kFirst = 946684800;
const char* const kGuidA = "0f5a6c1e-2b3d-4e8f-9a0b-1c2d3e4f5a6b";
const char* const kGuidB = "11111111-2222-4333-8444-555555555555";

using kivtest::ReadText;

// The string's size is used, so NUL and other bytes go in as they are. The stream is a temporary
// that truncates any old content and is closed before the call returns.
inline void PutFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Counts only top-level records; clips and directories inside operations are not counted.
inline size_t RecordCount(const SRimvaultState& s) {
    return s.disconnectRecords.size() + s.operations.size() + s.stagedRecordings.size();
}

// What a round trip keeps: everything, with time points in whole seconds.
inline void ExpectSameOperation(const SRetrieveOperation& got, const SRetrieveOperation& want,
                         size_t clips, size_t directories) {
    EXPECT_EQ(got.device, want.device);
    EXPECT_EQ(got.id, want.id);
    EXPECT_EQ(WholeSeconds(got.gapStart), WholeSeconds(want.gapStart));
    EXPECT_EQ(WholeSeconds(got.gapEnd), WholeSeconds(want.gapEnd));
    EXPECT_EQ(got.attempts, want.attempts);
    // An ASSERT here ends only this helper. The caller passes how many leading clips and
    // directories should have survived.
    ASSERT_EQ(got.storedClips.size(), clips);
    for (size_t i = 0; i < clips; ++i) {
        EXPECT_TRUE(SameClip(got.storedClips[i], want.storedClips[i])) << i;
    }
    ASSERT_EQ(got.directories.size(), directories);
    for (size_t i = 0; i < directories; ++i) EXPECT_EQ(got.directories[i], want.directories[i]);
}

inline void ExpectSameRecording(const SStagedRecording& got, const SStagedRecording& want) {
    EXPECT_EQ(got.operation, want.operation);
    EXPECT_EQ(got.staged, want.staged);
    EXPECT_EQ(got.recording, want.recording);
}

inline std::string Joined(const std::vector<std::string>& texts) {
    std::string all;
    for (const std::string& t : texts) all += t + "\n";
    return all;
}

class XmlStoreTest : public ::testing::Test {
  protected:
    std::string Write(std::vector<DisconnectRecord> records,
                      std::vector<SRetrieveOperation> operations = {},
                      std::vector<SStagedRecording> recordings = {}) {
        SRimvaultState state{std::move(records), std::move(operations), std::move(recordings)};
        store.WriteRimvaultState(state);
        return ReadText(store.Path());
    }

    // Appends to `read`, so a test that reads twice must reset it first.
    SStateReadReport Read() { return store.ReadRimvaultState(read); }

    void Put(const std::string& text) { PutFile(store.Path(), text); }

    TempDir dir;
    CXmlStore store{dir / rimvaultStateFilename, [] { return FromSeconds(kNow); }};
    SRimvaultState read;
};

}  // namespace xmlstoretest
}  // namespace rimvault
