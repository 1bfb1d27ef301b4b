#pragma once
// A scenario file in a fresh temporary directory, removed with everything in
// it when the test is done.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace kiv::peers {

class ScenarioFile {
  public:
    explicit ScenarioFile(const std::string& text) {
        char dir[] = "/tmp/peer-scenario-XXXXXX";
        dir_ = mkdtemp(dir);
        path_ = dir_ + "/scenario.xml";
        std::ofstream(path_) << text;
    }
    ~ScenarioFile() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    ScenarioFile(const ScenarioFile&) = delete;
    ScenarioFile& operator=(const ScenarioFile&) = delete;

    const std::string& dir() const { return dir_; }
    const std::string& path() const { return path_; }

  private:
    std::string dir_;
    std::string path_;
};

}  // namespace kiv::peers
