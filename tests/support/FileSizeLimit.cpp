/*
 * Saves the file size limit and the handling of SIGXFSZ on construction, sets the soft limit on
 * request, and restores both on destruction.
 */
#include "tests/support/FileSizeLimit.h"

namespace kivtest {

FileSizeLimit::FileSizeLimit() {
    saved_ = ::getrlimit(RLIMIT_FSIZE, &before_) == 0;
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &action_);
}

FileSizeLimit::~FileSizeLimit() {
    if (saved_) ::setrlimit(RLIMIT_FSIZE, &before_);
    ::sigaction(SIGXFSZ, &action_, nullptr);
}

int FileSizeLimit::Limit(uint64_t bytes) {
    if (!saved_) return -1;
    // Starts from the saved limit, so the hard limit stays as it was.
    struct rlimit limit = before_;
    if (bytes != 0) limit.rlim_cur = static_cast<rlim_t>(bytes);
    return ::setrlimit(RLIMIT_FSIZE, &limit);
}

}  // namespace kivtest
