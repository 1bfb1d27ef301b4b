#pragma once
// The range of times the state file holds, shared by its writer and its reader.

#include <cstdint>
#include <limits>

namespace rimvault::xmlstore {

// Times are whole seconds from 2000-01-01T00:00:00Z up to the largest 32-bit value: older
// readers take them as 32-bit integers, and no recording of this system is older.
constexpr int64_t kFirstTime = 946684800;
constexpr int64_t kLastTime = std::numeric_limits<int32_t>::max();

}  // namespace rimvault::xmlstore
