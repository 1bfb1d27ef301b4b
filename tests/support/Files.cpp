/*
 * Reads and writes whole files through stdio, reading in 64 KiB blocks; the text functions reuse
 * the byte ones or read through a stream.
 */
#include "tests/support/Files.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace kivtest {

Bytes ReadAll(const std::string& path) {
    Bytes bytes;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        uint8_t block[65536];
        size_t n;
        while ((n = std::fread(block, 1, sizeof(block), f)) > 0) {
            bytes.insert(bytes.end(), block, block + n);
        }
        std::fclose(f);
    }
    return bytes;
}

bool WriteAll(const std::string& path, const Bytes& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    // Writes one item of the whole size, so the count is 1 only if every byte went out. An empty
    // vector is skipped because that count would be 0.
    const bool ok = bytes.empty() || std::fwrite(bytes.data(), bytes.size(), 1, f) == 1;
    // fclose flushes the buffer, so its failure also means a short write.
    return std::fclose(f) == 0 && ok;
}

std::string ReadText(const std::string& path) {
    std::string text;
    (void)ReadText(path, text);
    return text;
}

bool ReadText(const std::string& path, std::string& text) {
    text.clear();
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream out;
    out << in.rdbuf();
    text = out.str();
    return true;
}

bool WriteText(const std::string& path, const std::string& text) {
    return WriteAll(path, Bytes(text.begin(), text.end()));
}

}  // namespace kivtest
