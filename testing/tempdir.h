// A temporary folder for tests and benchmarks that work on files, removed with everything in it.
#pragma once

#include <string>

namespace fixture {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Writes a file of the folder and answers its path.
    std::string put(const std::string& name, const std::string& content) const;
    // The content of a file of the folder ("" when it is missing).
    std::string read(const std::string& name) const;

  private:
    std::string path_;
};

// A path in the system's temporary folder that names this process, so that test programs run side
// by side never write one another's file: "<tmp>/<name>.<pid>".
std::string process_temp_file(const std::string& name);

}  // namespace fixture
