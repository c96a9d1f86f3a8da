// Where the fuzz targets keep their scratch files: a folder of the run's own under $TMPDIR when it
// is set (a memory file system keeps the many rewrites of a long run off the disk), else under /tmp.
// The folder is made on first use, only this user can enter it, and it is removed with everything in
// it when the run ends.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

// The path of the scratch file called name.
inline std::string fuzz_scratch(const char* name) {
    static const struct Folder {
        pid_t owner = getpid();
        std::string path = make();

        static std::string make() {
            const char* dir = std::getenv("TMPDIR");
            std::string pattern =
                std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/sonorak-fuzz-XXXXXX";
            if (mkdtemp(pattern.data()) == nullptr) std::abort();
            return pattern;
        }
        // A forked child that exits leaves the folder to the run.
        ~Folder() {
            if (getpid() != owner) return;
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } folder;
    return folder.path + "/" + name;
}
