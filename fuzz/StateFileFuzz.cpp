// The state file reader on fuzzed bytes, as the engine reads "rimvaultpi_state.xml" at start.
// Reading never raises; a file it moves aside is kept byte for byte; what it restores survives
// a round trip: written back and read again, it gives the same records and no problem.
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/FuzzScratch.h"
#include "fuzz/FuzzTargets.h"
#include "rimvaultpi/kivserverimpl/XmlStore.h"

namespace kivfuzz {
namespace {

// The store's clock, and so the name a damaged file is kept under.
const rimvault::TimePoint kNow = rimvault::FromSeconds(1797142800);
// The name a moved-aside file is expected to get, derived from kNow; if the store's clock or its
// name format changes, the byte-for-byte check below reads a file that does not exist and fails.
const char* const kKeptSuffix = ".damaged-20261213T062000Z";

// Stable, so records of the same device keep their relative order; only the first read's records
// are sorted, so the comparison holds only if the reread returns them in device order.
void SortByDevice(std::vector<rimvault::DisconnectRecord>& records) {
    std::stable_sort(records.begin(), records.end(),
                     [](const rimvault::DisconnectRecord& a, const rimvault::DisconnectRecord& b) {
                         return a.key.Device() < b.key.Device();
                     });
}

// Compares position by position: both the key and the disconnect time must match at each index.
bool SameRecords(const std::vector<rimvault::DisconnectRecord>& a,
                 const std::vector<rimvault::DisconnectRecord>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (!(a[i].key == b[i].key) || a[i].disconnectedAt != b[i].disconnectedAt) return false;
    }
    return true;
}

bool SameClips(const std::vector<rimvault::SStoredClip>& a,
               const std::vector<rimvault::SStoredClip>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // SameClip alone is not enough; start and stop are also compared, so a round trip that
        // shifts a clip's times is caught.
        if (!rimvault::SameClip(a[i], b[i]) || a[i].start != b[i].start || a[i].stop != b[i].stop) {
            return false;
        }
    }
    return true;
}

bool SameOperations(const std::vector<rimvault::SRetrieveOperation>& a,
                    const std::vector<rimvault::SRetrieveOperation>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // Every field takes part, down to each operation's stored clips and directories, in the
        // order the lists hold them.
        if (a[i].device != b[i].device || a[i].id != b[i].id || a[i].gapStart != b[i].gapStart ||
            a[i].gapEnd != b[i].gapEnd || a[i].attempts != b[i].attempts ||
            !SameClips(a[i].storedClips, b[i].storedClips) ||
            a[i].directories != b[i].directories) {
            return false;
        }
    }
    return true;
}

bool SameRecordings(const std::vector<rimvault::SStagedRecording>& a,
                    const std::vector<rimvault::SStagedRecording>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].operation != b[i].operation || a[i].staged != b[i].staged ||
            a[i].recording != b[i].recording) {
            return false;
        }
    }
    return true;
}

// Reads the whole file in binary; a missing file gives an empty string, so a kept file that was
// never written passes only for empty input.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int StateFileRead(const uint8_t* data, size_t size) {
    const std::string path = ScratchDir() + "/rimvaultpi_state.xml";
    const std::string kept = path + kKeptSuffix;
    WriteBytes(path, data, size);

    rimvault::SRimvaultState state;
    // A fixed clock makes the kept file's name predictable across runs.
    rimvault::CXmlStore store(path, [] { return kNow; });
    const rimvault::SStateReadReport report = store.ReadRimvaultState(state);
    if (report.missing) Fail("a state file that exists is reported missing");
    // Notes are taken as the sign that the file was moved aside; the kept copy is then removed so
    // the next input starts clean.
    if (!report.notes.empty()) {
        // Moved aside: kept as it was, and gone from its place.
        if (ReadAll(kept) != std::string(reinterpret_cast<const char*>(data), size)) {
            Fail("a damaged state file is not kept byte for byte");
        }
        if (::access(path.c_str(), F_OK) == 0) Fail("a damaged state file is still in place");
        ::unlink(kept.c_str());
    }

    // The round trip goes through a separate path, so whatever happened to the first file cannot
    // affect the second read.
    const std::string copyPath = ScratchDir() + "/copy.xml";
    rimvault::CXmlStore copy(copyPath, [] { return kNow; });
    rimvault::SRimvaultState written = state;
    copy.WriteRimvaultState(written);

    rimvault::SRimvaultState again;
    const rimvault::SStateReadReport second = copy.ReadRimvaultState(again);
    // A file written from restored state must read back with no problems and no notes at all.
    if (!second.problems.empty() || !second.notes.empty()) {
        Fail("a state file written from restored records has problems");
    }
    SortByDevice(state.disconnectRecords);
    if (!SameRecords(state.disconnectRecords, again.disconnectRecords)) {
        Fail("disconnect records change in a round trip");
    }
    if (!SameOperations(state.operations, again.operations)) {
        Fail("operations change in a round trip");
    }
    if (!SameRecordings(state.stagedRecordings, again.stagedRecordings)) {
        Fail("staged recordings change in a round trip");
    }
    return 0;
}

}  // namespace kivfuzz
