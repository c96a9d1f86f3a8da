#include "testing/tempdir.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fixture {

namespace {

// A new folder in the system's temporary folder that only this user can enter.
std::string make_temp_folder(const char* pattern) {
    std::string path = (std::filesystem::temp_directory_path() / pattern).string();
    if (mkdtemp(path.data()) == nullptr) throw std::runtime_error("no temporary folder");
    return path;
}

// The folder of process_temp_file: made on first use and removed with everything in it when the
// process that made it ends. A forked child that exits leaves it to its parent.
const std::string& process_folder() {
    static const struct Folder {
        pid_t owner = getpid();
        std::string path = make_temp_folder("sonorak_process_XXXXXX");
        ~Folder() {
            if (getpid() != owner) return;
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } folder;
    return folder.path;
}

}  // namespace

TempDir::TempDir() : path_(make_temp_folder("sonorak_XXXXXX")) {}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::put(const std::string& name, const std::string& content) const {
    std::ofstream(file(name), std::ios::binary) << content;
    return file(name);
}

std::string TempDir::read(const std::string& name) const { return read_file(file(name)); }

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<uint8_t> read_bytes(const std::string& path) {
    const std::string text = read_file(path);
    return {text.begin(), text.end()};
}

std::string process_temp_file(const std::string& name) { return process_folder() + "/" + name; }

}  // namespace fixture
