/*
 * Works out the per-user install folder and makes it ready for use. FindInstallFolder takes
 * XDG_DATA_HOME when it is an absolute path, or else the home folder plus "/.local/share", then
 * appends "Sonorak/PC Tool". It checks the length before anything is made on disk, makes the
 * missing folders and resets both levels to mode 0700. GetAppFolder uses that result and falls
 * back to the running program's own folder only when FindInstallFolder returns false.
 */
#include "app/platform/install_folder.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "kit/runtime/hostfile.h"

namespace platform {

namespace {

// HOME counts only when it is absolute; otherwise the home comes from the password entry of the
// real user id. The result is empty when neither source gives an absolute path.
std::string HomeFolder() {
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
    std::vector<char> buffer(16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && pw.pw_dir &&
        pw.pw_dir[0] == '/')
        return pw.pw_dir;
    return {};
}

// Makes every missing folder of path with mode 0700.
void MakeFolders(const std::string& path) {
    // Each '/' marks a prefix to make, and so does the end of the path. For "/a/b" the loop makes
    // "/a", then "/a/b". Starting at 1 skips the empty prefix before the root. The loop stops at
    // the first failure other than the folder already existing.
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/') continue;
        std::string prefix = path.substr(0, at);
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return;
    }
}

// Sets mode 0700 on a folder of ours (not through a symbolic link).
void KeepPrivate(const std::string& folder) {
    struct stat st;
    // lstat does not follow a link, so a link, a non-folder or a folder of another user is left
    // alone. The 07777 mask also clears setuid, setgid and sticky bits.
    if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 07777) != 0700)
        ::chmod(folder.c_str(), 0700);
}

}  // namespace

bool FindInstallFolder(std::string& folder) {
    std::string base;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
        base = xdg;
    } else {
        std::string home = HomeFolder();
        if (home.empty()) return false;
        base = home + "/.local/share";
    }
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    std::string top = base + "/Sonorak";
    std::string result = top + "/PC Tool";
    // The length is checked before any folder is made, so a path that is too long leaves nothing
    // behind on disk.
    if (result.size() > kMaxInstallFolder) return false;
    MakeFolders(result);
    KeepPrivate(top);
    KeepPrivate(result);
    folder = result;
    return true;
}

std::string GetAppFolder() {
    std::string folder;
    if (FindInstallFolder(folder)) return folder;
    std::vector<char> exe(4096);
    // readlink does not add a terminator, so n is used as the length. A failed readlink gives the
    // current folder ".".
    ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size() - 1);
    if (n <= 0) return ".";
    return mk_host_folder_of(std::string_view(exe.data(), size_t(n)), MK_HOST_FOLDER);
}

}  // namespace platform
