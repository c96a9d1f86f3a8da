#include "app/platform/volume.h"

#include <cerrno>

namespace platform {

namespace {
FileSystem g_real;
FileSystem* g_current = &g_real;
}  // namespace

int FileSystem::StatVfs(const std::string& path, struct statvfs& out) {
    return ::statvfs(path.c_str(), &out) == 0 ? 0 : errno;
}

FileSystem& CurrentFileSystem() { return *g_current; }

ScopedFileSystem::ScopedFileSystem(FileSystem& fs) : previous_(g_current) { g_current = &fs; }

ScopedFileSystem::~ScopedFileSystem() { g_current = previous_; }

bool FreeSpace(const std::string& path, uint64_t& bytes) {
    struct statvfs st;
    if (CurrentFileSystem().StatVfs(path, st) != 0) return false;
    bytes = uint64_t(st.f_bavail) * uint64_t(st.f_frsize ? st.f_frsize : st.f_bsize);
    return true;
}

bool IsWriteProtected(const std::string& path) {
    struct statvfs st;
    if (CurrentFileSystem().StatVfs(path, st) != 0) return false;
    return (st.f_flag & ST_RDONLY) != 0;
}

}  // namespace platform
