#pragma once
// Fault injection: writes of this process (and of children it starts meanwhile) fail with EFBIG
// past a file size, as on a full disk.

#include <signal.h>
#include <sys/resource.h>

#include <cstdint>

namespace kivtest {

// While the object lives SIGXFSZ is ignored, so that a write past the limit fails instead of
// ending the process; the limit in force before and the signal's handling come back with it.
class FileSizeLimit {
  public:
    FileSizeLimit();
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    // Whether the limit in force before could be read (else Limit and Lift fail).
    bool Saved() const { return saved_; }
    // Sets the soft limit to `bytes`; 0 is the limit in force before. 0 on success, as setrlimit.
    int Limit(uint64_t bytes);
    int Lift() { return Limit(0); }

  private:
    bool saved_ = false;
    struct rlimit before_ = {};
    struct sigaction action_ = {};
};

}  // namespace kivtest
