// Where the fuzz targets keep their scratch files: under $TMPDIR when it is set (a memory file
// system keeps the many rewrites of a long run off the disk), else under /tmp.
#pragma once

#include <cstdlib>
#include <string>

inline std::string fuzz_scratch(const char* name) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/" + name;
}
