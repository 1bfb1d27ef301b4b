#pragma once
// Shared by the source files of the converter.

#include <string>

namespace rimvault::mp4detail {

// A box type for a log line: printable characters as they are, others as \xNN.
std::string printable_type(const char* type);

}  // namespace rimvault::mp4detail
