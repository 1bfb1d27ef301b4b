#pragma once
// Whole files for test fixtures and checks.

#include <string>

#include "tests/support/Bytes.h"

namespace kivtest {

// The file's bytes; empty when it cannot be read.
Bytes ReadAll(const std::string& path);
// False when the file cannot be written whole.
bool WriteAll(const std::string& path, const Bytes& bytes);
// The file's bytes as text; empty when it cannot be read.
std::string ReadText(const std::string& path);
// The file's bytes as text in `text`; false (and `text` empty) when it cannot be opened.
bool ReadText(const std::string& path, std::string& text);
// False when the text cannot be written whole.
bool WriteText(const std::string& path, const std::string& text);

}  // namespace kivtest
