#pragma once
// Where the retrieval engine keeps what it must not forget across a restart, and its clock.

#include <string>
#include <vector>

#include "rimvaultpi/rimvault/RimvaultTypes.h"

namespace rimvault {

// What reading the saved state found besides the records it restored.
struct SStateReadReport {
    // There was no saved state: a first start, not an error.
    bool missing = false;
    // One text per problem, naming the file: a record rejected (it is not restored), or a file
    // that could not be read whole (what could still be read is restored, and the file itself
    // is kept under another name).
    std::vector<std::string> problems;
    // Informational texts, such as where a damaged file was kept.
    std::vector<std::string> notes;
};

class IPersistentStore {
  public:
    // Replaces the stored state at once and durably. May sort `state.disconnectRecords`.
    // Raises on failure; the previous state then stays as it was.
    virtual void WriteRimvaultState(SRimvaultState& state) = 0;
    // Appends the stored state to `state`. Problems with the file's content are reported, not
    // raised; raises only when nothing could be done at all (out of memory, say).
    virtual SStateReadReport ReadRimvaultState(SRimvaultState& state) = 0;
    virtual TimePoint Now() = 0;
    virtual ~IPersistentStore() = default;
};

}  // namespace rimvault
