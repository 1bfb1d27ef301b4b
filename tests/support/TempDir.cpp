/*
 * Makes a uniquely named directory under the system temporary directory, or under /tmp if none is
 * known, and removes the whole tree when destroyed.
 */
#include "tests/support/TempDir.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

namespace kivtest {

TempDir::TempDir() {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / "kiv-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    const std::filesystem::path made = std::filesystem::canonical(pattern, ec);
    // If the path cannot be resolved, the unresolved one is kept.
    path_ = ec ? pattern : made.string();
}

TempDir::~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

}  // namespace kivtest
