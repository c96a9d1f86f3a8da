// The traced child of the crash tests: counting its file-changing system calls and killing it at one.
#include "testing/crash_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>

namespace crash {

namespace {

// System calls that change what a folder holds or what a file says.
bool ChangesFiles(const __ptrace_syscall_info& info) {
    const uint64_t nr = info.entry.nr;
    const uint64_t* args = info.entry.args;
    constexpr uint64_t kChangingOpen = O_CREAT | O_TRUNC;
#ifdef SYS_open
    if (nr == SYS_open) return (args[1] & kChangingOpen) != 0;
#endif
    if (nr == SYS_openat) return (args[2] & kChangingOpen) != 0;
    static const long kChanging[] = {
        SYS_write,     SYS_pwrite64,  SYS_writev,   SYS_pwritev, SYS_fsync,  SYS_fdatasync,
        SYS_ftruncate, SYS_truncate,  SYS_unlinkat, SYS_mkdirat, SYS_linkat,
        SYS_symlinkat, SYS_fchmod,    SYS_fchmodat, SYS_sync_file_range,
#ifdef SYS_renameat
        SYS_renameat,
#endif
#ifdef SYS_rename
        SYS_rename,
#endif
#ifdef SYS_renameat2
        SYS_renameat2,
#endif
#ifdef SYS_unlink
        SYS_unlink,
#endif
#ifdef SYS_mkdir
        SYS_mkdir,
#endif
#ifdef SYS_rmdir
        SYS_rmdir,
#endif
#ifdef SYS_link
        SYS_link,
#endif
#ifdef SYS_symlink
        SYS_symlink,
#endif
#ifdef SYS_chmod
        SYS_chmod,
#endif
#ifdef SYS_creat
        SYS_creat,
#endif
#ifdef SYS_pwritev2
        SYS_pwritev2,
#endif
    };
    return std::find(std::begin(kChanging), std::end(kChanging), static_cast<long>(nr)) != std::end(kChanging);
}

Outcome OutcomeOf(int status) {
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 0) return Outcome::kSaved;
        if (WEXITSTATUS(status) == 1) return Outcome::kFailed;
    }
    return Outcome::kBroken;
}

int Wait(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

// Exit codes of the child: 0 saved, 1 failed, 2 could not be set up.
[[noreturn]] void RunChild(const std::function<bool()>& save) { ::_exit(save() ? 0 : 1); }

}  // namespace

ChildRun RunInChild(const std::function<bool()>& save, uint32_t kill_at) {
    ChildRun run;
    pid_t pid = ::fork();
    if (pid < 0) return run;
    if (pid == 0) {
        // Stopped until the tracer has set its options, so that no step goes uncounted.
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(2);
        ::raise(SIGSTOP);
        RunChild(save);
    }
    int status = Wait(pid);
    if (status == -1 || !WIFSTOPPED(status)) return run;
    // The child dies with this process, should the test itself die while it is stopped.
    ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    int deliver = 0;
    for (;;) {
        if (::ptrace(PTRACE_SYSCALL, pid, nullptr, deliver) != 0) {
            ::kill(pid, SIGKILL);
            Wait(pid);
            return run;
        }
        deliver = 0;
        status = Wait(pid);
        if (status == -1) return run;
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            run.outcome = OutcomeOf(status);
            return run;
        }
        if (!WIFSTOPPED(status)) continue;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            // A signal meant for the child goes on to it.
            deliver = WSTOPSIG(status) == SIGSTOP ? 0 : WSTOPSIG(status);
            continue;
        }
        __ptrace_syscall_info info{};
        if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0) continue;
        if (info.op != PTRACE_SYSCALL_INFO_ENTRY || !ChangesFiles(info)) continue;
        if (++run.steps == kill_at) {
            ::kill(pid, SIGKILL);
            status = Wait(pid);
            run.outcome = status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? Outcome::kKilled
                                                                                            : Outcome::kBroken;
            return run;
        }
    }
}

ChildRun RunWithFileLimit(const std::function<bool()>& save, uint64_t limit) {
    ChildRun run;
    pid_t pid = ::fork();
    if (pid < 0) return run;
    if (pid == 0) {
        // A write past the limit then fails with EFBIG instead of ending the child.
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit cap{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
        if (::setrlimit(RLIMIT_FSIZE, &cap) != 0) ::_exit(2);
        RunChild(save);
    }
    int status = Wait(pid);
    if (status != -1) run.outcome = OutcomeOf(status);
    return run;
}

ChildRun KillAtEveryStep(const std::function<void()>& prepare, const std::function<bool()>& save,
                         const std::function<void(uint32_t step, const ChildRun& run)>& check) {
    prepare();
    ChildRun counting = RunInChild(save);
    if (counting.outcome != Outcome::kSaved) {
        counting.steps = 0;
        return counting;
    }
    for (uint32_t step = 1; step <= counting.steps; ++step) {
        prepare();
        check(step, RunInChild(save, step));
    }
    return counting;
}

uint32_t FailEveryHostCall(mk_host_fault_kind kind, uint32_t most, const std::function<void()>& prepare,
                           const std::function<bool()>& save,
                           const std::function<void(uint32_t n, bool saved)>& check) {
    for (uint32_t n = 1; n <= most; ++n) {
        prepare();
        mk_host_fault fault{kind, n - 1, 0, false};
        mk_host_fault_set(&fault);
        bool saved = save();
        mk_host_fault_set(nullptr);
        check(n, saved);
        if (saved) return n;
    }
    return most;
}

std::vector<std::string> FolderEntries(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return names;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

void EmptyFolder(const std::string& folder) {
    for (const std::string& name : FolderEntries(folder)) ::unlink((folder + "/" + name).c_str());
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const std::string& path, const std::string& content, unsigned mode) {
    ::chmod(path.c_str(), 0600);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    ::chmod(path.c_str(), mode);
}

}  // namespace crash
