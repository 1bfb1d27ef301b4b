#pragma once
// Helpers of the writer tests: byte lists and an index stream without a descriptor.

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace pstest {

inline std::vector<uint8_t> Bytes(std::initializer_list<int> list) {
    std::vector<uint8_t> v;
    for (int b : list) v.push_back(static_cast<uint8_t>(b));
    return v;
}

inline std::vector<uint8_t> Slice(const std::vector<uint8_t>& b, size_t at, size_t n) {
    return std::vector<uint8_t>(b.begin() + at, b.begin() + at + n);
}

// An index stream over a descriptor that the stream does not expose (fileno() is -1), so
// the writer can only use the stream's own seek, read and write.
struct OpaqueIndex {
    int fd;
    off64_t pos;
    off64_t limit = INT64_MAX;  // writes past this offset fail
};
inline ssize_t OpaqueRead(void* c, char* b, size_t n) {
    auto* o = static_cast<OpaqueIndex*>(c);
    const ssize_t r = ::pread(o->fd, b, n, o->pos);
    if (r > 0) o->pos += r;
    return r;
}
inline ssize_t OpaqueWrite(void* c, const char* b, size_t n) {
    auto* o = static_cast<OpaqueIndex*>(c);
    if (o->pos >= o->limit) return -1;
    n = static_cast<size_t>(std::min<off64_t>(static_cast<off64_t>(n), o->limit - o->pos));
    const ssize_t r = ::pwrite(o->fd, b, n, o->pos);
    if (r > 0) o->pos += r;
    return r;
}
inline int OpaqueSeek(void* c, off64_t* offset, int whence) {
    auto* o = static_cast<OpaqueIndex*>(c);
    off64_t base = whence == SEEK_SET   ? 0
                   : whence == SEEK_CUR ? o->pos
                                        : ::lseek(o->fd, 0, SEEK_END);
    o->pos = base + *offset;
    *offset = o->pos;
    return 0;
}
inline int OpaqueClose(void* c) {
    auto* o = static_cast<OpaqueIndex*>(c);
    ::close(o->fd);
    delete o;
    return 0;
}
inline FILE* OpenOpaqueIndex(const std::string& path, OpaqueIndex** state = nullptr) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    cookie_io_functions_t io = {OpaqueRead, OpaqueWrite, OpaqueSeek, OpaqueClose};
    auto* index = new OpaqueIndex{fd, 0};
    if (state != nullptr) *state = index;
    return fopencookie(index, "w+", io);
}

}  // namespace pstest
