#pragma once
// Runs shell commands for tests that check files with outside tools.

#include <string>

namespace kivtest {

// Runs `command` with the shell and returns its standard output; `status` (if set) gets its exit
// status, -1 when it could not run or did not exit normally.
std::string Capture(const std::string& command, int* status = nullptr);

}  // namespace kivtest
