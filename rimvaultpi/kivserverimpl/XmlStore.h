#pragma once
// The state file "rimvaultpi_state.xml": the open gaps, the pending operations (with their
// stored clips and directories) and the staged recordings of the retrieval engine, kept across
// restarts. Also the engine's clock.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "rimvaultpi/rimvault/IPersistentStore.h"

namespace rimvault {

extern const char* const rimvaultStateFilename;

// Neither written nor read beyond this size: far above what any real state comes to, and low
// enough that parsing it fits in the memory of the 32-bit build.
constexpr size_t kMaxStateFileBytes = 64u << 20;

class CXmlStore : public IPersistentStore {
  public:
    using Clock = std::function<TimePoint()>;

    // `path`: the state file (relative to the working directory unless absolute);
    // `clock`: the source of `Now` and of the time in the name of a damaged file kept aside
    // (the system clock when empty).
    explicit CXmlStore(std::string path = rimvaultStateFilename, Clock clock = {});

    // Sorts `disconnectRecords` by owner and number and replaces the file atomically (a
    // temporary file beside it, flushed to disk, renamed over it). What the reader would reject
    // is left out: records with an owner or number of 0, a time before 2000 or after 2038, stored
    // clips with such a time, staged recordings without both paths, and entries whose texts
    // hold a NUL byte. Raises std::runtime_error when the file cannot be written (the previous
    // file then stays as it was), when the text would exceed kMaxStateFileBytes, and while a
    // damaged file that could not be moved aside is still in place.
    void WriteRimvaultState(SRimvaultState& state) override;
    // Appends what the file holds; raises nothing for what it holds.
    // - No file: `missing`.
    // - A record that is not valid is left out with one problem naming its line and the reason.
    //   A stored clip or directories entry that is not valid costs only itself, not its
    //   operation; a group of gaps with an invalid owner costs its gaps.
    // - A file that cannot be read, or does not parse whole (cut off, junk after its end, a NUL
    //   byte), is renamed to "<path>.damaged-<UTC time>" (a note says so) and never written
    //   over: when it cannot be renamed, every write raises until it is gone. Of a file that
    //   does not parse, every record on a line of its own that still reads is restored.
    // - A file whose root is not "Kivrec" holds nothing for this plug-in.
    SStateReadReport ReadRimvaultState(SRimvaultState& state) override;
    TimePoint Now() override;

    const std::string& Path() const { return path; }

  private:
    void KeepAside(const char* what, SStateReadReport& report);

    std::string path;
    Clock clock;
    // Why the file must not be written over (a damaged file that could not be moved aside);
    // empty when it may.
    std::string refusal;
};

}  // namespace rimvault
