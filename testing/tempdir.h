// Files for tests, benchmarks and fuzz targets: a temporary folder removed with everything in it, whole-file
// reads, and files of a temporary folder that lasts as long as the process. Every test helper that reads a
// file whole reads it through here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// The whole content of a file ("" when it cannot be read), as text or as bytes.
std::string read_file(const std::string& path);
std::vector<uint8_t> read_bytes(const std::string& path);

// A path in a folder of this process's own in the system's temporary folder ($TMPDIR when set), which
// is removed with everything in it when the process ends: test programs and fuzz runs side by side
// never write one another's file, and none stays behind.
std::string process_temp_file(const std::string& name);

}  // namespace fixture
