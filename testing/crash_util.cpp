// The traced child of the crash tests: counting its file-changing system calls and killing it at one.
#include "testing/crash_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace crash {

namespace {

// System calls that may change what a folder holds or what a file says. The tracer keeps the opens
// that create or truncate, and the calls on a descriptor that is a file or a folder (a sanitizer
// probing memory writes to a pipe).
const long kChanging[] = {
    SYS_openat,    SYS_write,     SYS_pwrite64, SYS_writev,          SYS_pwritev, SYS_fsync,
    SYS_fdatasync, SYS_ftruncate, SYS_truncate, SYS_unlinkat,        SYS_mkdirat, SYS_linkat,
    SYS_symlinkat, SYS_fchmod,    SYS_fchmodat, SYS_sync_file_range,
#ifdef SYS_open
    SYS_open,
#endif
#ifdef SYS_renameat
    SYS_renameat,
#endif
#ifdef SYS_renameat2
    SYS_renameat2,
#endif
#ifdef SYS_rename
    SYS_rename,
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

// Calls of another ABI than the program's own pass unseen (the program makes none).
#if defined(__x86_64__)
#define CRASH_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define CRASH_AUDIT_ARCH AUDIT_ARCH_AARCH64
#endif

// Calls on an open file: they count when it is a file or a folder, not a pipe or a terminal.
const long kOnDescriptor[] = {
    SYS_write,     SYS_pwrite64,  SYS_writev, SYS_pwritev,         SYS_fsync,
    SYS_fdatasync, SYS_ftruncate, SYS_fchmod, SYS_sync_file_range,
#ifdef SYS_pwritev2
    SYS_pwritev2,
#endif
};

bool IsStep(pid_t pid, uint64_t nr, const uint64_t* args) {
    constexpr uint64_t kChangingOpen = O_CREAT | O_TRUNC;
#ifdef SYS_open
    if (nr == SYS_open) return (args[1] & kChangingOpen) != 0;
#endif
    if (nr == SYS_openat) return (args[2] & kChangingOpen) != 0;
    if (std::find(std::begin(kOnDescriptor), std::end(kOnDescriptor), static_cast<long>(nr)) !=
        std::end(kOnDescriptor)) {
        struct stat st {};
        std::string fd = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(args[0]);
        return ::stat(fd.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
    }
    return std::find(std::begin(kChanging), std::end(kChanging), static_cast<long>(nr)) !=
           std::end(kChanging);
}

// Makes the child stop for its tracer at the calls of kChanging only, so that the reads and
// everything else run at full speed.
bool StopAtChangingCalls() {
    std::vector<sock_filter> program;
#ifdef CRASH_AUDIT_ARCH
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, CRASH_AUDIT_ARCH, 1, 0));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
#endif
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    for (long nr : kChanging) {
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1));
        program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0, 0) == 0;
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
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0 || !StopAtChangingCalls()) ::_exit(2);
        ::raise(SIGSTOP);
        RunChild(save);
    }
    int status = Wait(pid);
    if (status == -1 || !WIFSTOPPED(status)) return run;
    // The child dies with this process, should the test itself die while it is stopped.
    ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESECCOMP | PTRACE_O_EXITKILL);
    int deliver = 0;
    for (;;) {
        if (::ptrace(PTRACE_CONT, pid, nullptr, deliver) != 0) {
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
        if (status >> 8 != (SIGTRAP | (PTRACE_EVENT_SECCOMP << 8))) {
            // A signal meant for the child goes on to it.
            deliver = WSTOPSIG(status) == SIGSTOP ? 0 : WSTOPSIG(status);
            continue;
        }
        __ptrace_syscall_info info{};
        if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0 ||
            info.op != PTRACE_SYSCALL_INFO_SECCOMP || !IsStep(pid, info.seccomp.nr, info.seccomp.args))
            continue;
        if (++run.steps == kill_at) {
            ::kill(pid, SIGKILL);
            status = Wait(pid);
            run.outcome = status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL
                              ? Outcome::kKilled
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

Sweep KillAtSteps(const std::function<void()>& prepare, const std::function<bool()>& save,
                  const std::function<bool(uint32_t step)>& check, uint32_t most) {
    Sweep sweep;
    prepare();
    sweep.counting = RunInChild(save);
    const uint32_t steps = sweep.counting.steps;
    if (sweep.counting.outcome != Outcome::kSaved || steps == 0 || most == 0) return sweep;
    const uint32_t runs = std::min(steps, most);
    for (uint32_t i = 0; i < runs; ++i) {
        uint32_t step = runs == 1 ? steps : 1 + uint32_t(uint64_t{i} * (steps - 1) / (runs - 1));
        prepare();
        if (RunInChild(save, step).outcome != Outcome::kKilled) {
            ++sweep.not_killed;
            continue;
        }
        ++sweep.kills;
        (check(step) ? sweep.left_new : sweep.left_old)++;
    }
    return sweep;
}

namespace {

// Makes up to `calls` host-layer calls of `kind` on a scratch file: true when one of them failed,
// that is, when an installed fault had not struck yet.
bool FaultStillPending(mk_host_fault_kind kind, uint32_t calls) {
    std::string path = (std::filesystem::temp_directory_path() / "sonorak_probe_XXXXXX").string();
    int fd = ::mkstemp(path.data());
    if (fd < 0) return false;
    ::close(fd);
    bool pending = false;
    const uint8_t byte = 0;
    if (kind == MK_HOST_FAULT_OPEN || kind == MK_HOST_FAULT_CLOSE) {
        for (uint32_t i = 0; i < calls && !pending; ++i) {
            mk_host_handle h = mk_host_file_open(0, path.c_str(), MK_HOST_READ);
            pending = h == MK_HOST_NO_HANDLE || mk_host_file_close(h) != MK_HOST_OK;
        }
    } else if (kind == MK_HOST_FAULT_SHORT_WRITE || kind == MK_HOST_FAULT_FLUSH) {
        mk_host_handle h = mk_host_file_open(0, path.c_str(), MK_HOST_WRITE);
        for (uint32_t i = 0; i < calls && !pending && h != MK_HOST_NO_HANDLE; ++i)
            pending = mk_host_file_write(h, &byte, 1) != 1;
        if (h != MK_HOST_NO_HANDLE) mk_host_file_close(h);
    }
    mk_host_take_error(0);
    ::unlink(path.c_str());
    return pending;
}

}  // namespace

uint32_t FailEveryHostCall(mk_host_fault_kind kind, uint32_t most, const std::function<void()>& prepare,
                           const std::function<bool()>& save,
                           const std::function<void(uint32_t n, bool saved)>& check) {
    for (uint32_t n = 1; n <= most; ++n) {
        prepare();
        mk_host_fault fault{kind, n - 1, 100, false};  // a short write keeps 100 bytes
        mk_host_fault_set(&fault);
        bool saved = save();
        bool struck = !FaultStillPending(kind, n);
        mk_host_fault_set(nullptr);
        check(n, saved);
        if (!struck) return n;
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

RunFolder::RunFolder() {
    std::error_code ec;
    std::string base = std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0
                           ? std::string("/dev/shm")
                           : std::filesystem::temp_directory_path().string();
    std::string pattern = base + "/sonorak_crash_XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no folder for the runs");
    path_ = pattern;
}

RunFolder::~RunFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void EmptyFolder(const std::string& folder) {
    for (const std::string& name : FolderEntries(folder)) ::unlink((folder + "/" + name).c_str());
}

std::string ReadAll(const std::string& path) {
    std::string content;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return content;
    char buffer[65536];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) content.append(buffer, size_t(got));
    ::close(fd);
    return content;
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
