#pragma once
// A scratch directory for a test, removed with everything in it when the object goes.

#include <string>

namespace kivtest {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Empty when the directory could not be made. Canonical, so that tests may compare it with
    // paths the code under test resolved.
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

}  // namespace kivtest
