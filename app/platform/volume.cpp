// The volume of the memory card: free space, write protection and where it is mounted.
#include "app/platform/volume.h"

#include <sys/stat.h>

#include <cerrno>

#include "kit/runtime/hostfile.h"

namespace platform {

namespace {
FileSystem g_real;
FileSystem* g_current = &g_real;
}  // namespace

int FileSystem::StatVfs(const std::string& path, struct statvfs& out) {
    return ::statvfs(path.c_str(), &out) == 0 ? 0 : errno;
}

bool FileSystem::IsMountPoint(const std::string& path) {
    struct stat here, parent;
    if (path.empty() || ::stat(path.c_str(), &here) != 0 || !S_ISDIR(here.st_mode)) return false;
    if (path == "/") return true;
    if (::stat((path + "/..").c_str(), &parent) != 0) return false;
    // The same folder as its parent is the root of this process's view.
    return here.st_dev != parent.st_dev || here.st_ino == parent.st_ino;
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

bool IsMountPoint(const std::string& path) { return CurrentFileSystem().IsMountPoint(path); }

std::string MountPointOf(const std::string& path) {
    if (path.empty() || path[0] != '/') return {};
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return {};
    std::string folder = path;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (!S_ISDIR(st.st_mode)) folder = mk_host_folder_of(folder, MK_HOST_FOLDER);
    while (folder != "/" && !IsMountPoint(folder)) folder = mk_host_folder_of(folder, MK_HOST_FOLDER);
    return folder;
}

bool IsBelow(const std::string& path, const std::string& root) {
    if (root.empty() || path.compare(0, root.size(), root) != 0) return false;
    return path.size() == root.size() || root == "/" || path[root.size()] == '/';
}

}  // namespace platform
