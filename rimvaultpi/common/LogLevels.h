#pragma once
// Levels of the plug-in's log lines ("log_msg" documents), as the server's log viewer reads them.

#include <cstdint>

namespace kiv {

constexpr int32_t kLogInfo = 25;
constexpr int32_t kLogError = 75;

}  // namespace kiv
