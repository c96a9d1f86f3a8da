// Free space, write protection and mount point of the volume that holds a path (the memory card).
//
// The checks go through a replaceable file-system layer: tests run as root, which writes to any folder,
// so a write-protected card can only be shown to them through a stand-in; so is a card taken out on a
// machine where the tests cannot mount one.
#pragma once

#include <sys/statvfs.h>

#include <cerrno>

#include <cstdint>
#include <string>

namespace platform {

class FileSystem {
  public:
    virtual ~FileSystem() = default;
    // statvfs of the volume holding path: 0, or the errno of the failure.
    virtual int StatVfs(const std::string& path, struct statvfs& out);
    // True when a volume is mounted at the folder path: its device differs from its parent folder's,
    // or it is the root "/". False for anything else, a missing path included.
    virtual bool IsMountPoint(const std::string& path);
};

// The layer in use (the real one unless a test replaced it).
FileSystem& CurrentFileSystem();

// Replaces the layer for the scope's lifetime.
class ScopedFileSystem {
  public:
    explicit ScopedFileSystem(FileSystem& fs);
    ~ScopedFileSystem();

  private:
    FileSystem* previous_;
};

// Bytes available to this user on the volume holding path; false when the query fails.
bool FreeSpace(const std::string& path, uint64_t& bytes);
// True when the volume holding path is mounted read-only.
bool IsWriteProtected(const std::string& path);
// True when a volume is mounted at the folder path (see FileSystem::IsMountPoint).
bool IsMountPoint(const std::string& path);
// The mount point of the volume that holds path (an absolute path without symbolic links, "." or ".."
// parts, of a folder or a file); empty when path cannot be found.
std::string MountPointOf(const std::string& path);
// True when path is root itself or lies below it.
bool IsBelow(const std::string& path, const std::string& root);
// True when a failed operation's errno says the medium is read-only.
constexpr bool IsWriteProtectError(int error) { return error == EROFS; }

}  // namespace platform
