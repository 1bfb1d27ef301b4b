/*
 * Runs a shell command through popen, collects all of its standard output, and reports the exit
 * status only when the command ended normally.
 */
#include "tests/support/Command.h"

#include <stdio.h>
#include <sys/wait.h>

namespace kivtest {

std::string Capture(const std::string& command, int* status) {
    std::string out;
    // Preset so that every early return reports -1.
    if (status != nullptr) *status = -1;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
    const int ended = ::pclose(pipe);
    if (status != nullptr && ended != -1 && WIFEXITED(ended)) *status = WEXITSTATUS(ended);
    return out;
}

}  // namespace kivtest
