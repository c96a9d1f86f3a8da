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
#include <climits>
#include <cstddef>
#include <cstring>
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

// Sees each step of the child as it enters it: its call number and arguments.
using StepObserver = std::function<void(pid_t pid, uint64_t nr, const uint64_t* args)>;

// Any traced task of the child that changed state: the child itself or one of its threads.
pid_t WaitAny(int* status) {
    pid_t tid;
    while ((tid = ::waitpid(-1, status, __WALL)) < 0) {
        if (errno != EINTR) return -1;
    }
    return tid;
}

// After a kill: reaps the child's threads until the child itself is gone.
int ReapKilled(pid_t pid) {
    int status = 0;
    for (;;) {
        pid_t tid = WaitAny(&status);
        if (tid < 0) return -1;
        if (tid == pid && (WIFEXITED(status) || WIFSIGNALED(status))) return status;
    }
}

ChildRun Run(const std::function<bool()>& save, uint32_t kill_at, const StepObserver* observe) {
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
    // The child dies with this process, should the test itself die while it is stopped. The threads
    // it starts are traced as well: they inherit the filter, under which an untraced call fails.
    ::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
             PTRACE_O_TRACESECCOMP | PTRACE_O_EXITKILL | PTRACE_O_TRACECLONE);
    pid_t stopped = pid;  // the task to let go on, 0 for none
    int deliver = 0;
    for (;;) {
        if (stopped != 0 && ::ptrace(PTRACE_CONT, stopped, nullptr, deliver) != 0 && stopped == pid) {
            ::kill(pid, SIGKILL);
            ReapKilled(pid);
            return run;
        }
        stopped = 0;
        deliver = 0;
        const pid_t tid = WaitAny(&status);
        if (tid < 0) {
            ::kill(pid, SIGKILL);
            return run;
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            if (tid != pid) continue;  // one of its threads ended
            run.outcome = OutcomeOf(status);
            return run;
        }
        if (!WIFSTOPPED(status)) continue;
        stopped = tid;
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_CLONE << 8))) continue;
        if (status >> 8 != (SIGTRAP | (PTRACE_EVENT_SECCOMP << 8))) {
            // A signal meant for the child goes on to it; a new thread's first stop does not.
            deliver = WSTOPSIG(status) == SIGSTOP ? 0 : WSTOPSIG(status);
            continue;
        }
        __ptrace_syscall_info info{};
        if (::ptrace(PTRACE_GET_SYSCALL_INFO, tid, sizeof info, &info) <= 0 ||
            info.op != PTRACE_SYSCALL_INFO_SECCOMP || !IsStep(tid, info.seccomp.nr, info.seccomp.args))
            continue;
        if (observe != nullptr) (*observe)(tid, info.seccomp.nr, info.seccomp.args);
        if (++run.steps == kill_at) {
            ::kill(pid, SIGKILL);
            status = ReapKilled(pid);
            run.outcome = status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL
                              ? Outcome::kKilled
                              : Outcome::kBroken;
            return run;
        }
    }
}

std::string LinkTarget(const std::string& link) {
    char buffer[PATH_MAX];
    ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, size_t(n)) : std::string();
}

std::string DescriptorLink(pid_t pid, uint64_t fd) {
    return "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(int(fd));
}

bool IsFolder(pid_t pid, uint64_t fd) {
    struct stat st {};
    return ::stat(DescriptorLink(pid, fd).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The zero-terminated text at `address` in the child's memory.
std::string ChildText(pid_t pid, uint64_t address) {
    std::string text;
    int fd = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char chunk[256];
    while (text.size() < PATH_MAX) {
        // Never across a page end, which may be the end of what the child has mapped.
        const uint64_t at = address + text.size();
        const size_t room = std::min<size_t>(4096 - at % 4096, sizeof chunk);
        ssize_t got = ::pread(fd, chunk, room, off_t(at));
        if (got <= 0) break;
        const char* end = static_cast<const char*>(std::memchr(chunk, '\0', size_t(got)));
        text.append(chunk, end != nullptr ? size_t(end - chunk) : size_t(got));
        if (end != nullptr) break;
    }
    ::close(fd);
    return text;
}

// A path the child named, taken relative to one of its folder descriptors or its working folder.
std::string ChildPath(pid_t pid, uint64_t folder_fd, uint64_t address) {
    std::filesystem::path path = ChildText(pid, address);
    if (path.is_relative()) {
        const int fd = int(folder_fd);
        std::string base = fd == AT_FDCWD ? LinkTarget("/proc/" + std::to_string(pid) + "/cwd")
                                          : LinkTarget(DescriptorLink(pid, folder_fd));
        path = std::filesystem::path(base) / path;
    }
    // Its folder as the descriptors name it, symbolic links resolved; the file itself may not
    // exist yet.
    path = path.lexically_normal();
    std::error_code ec;
    std::filesystem::path folder = std::filesystem::canonical(path.parent_path(), ec);
    return ec ? path.string() : (folder / path.filename()).string();
}

FileCall CallOf(pid_t pid, uint64_t nr, const uint64_t* args) {
    FileCall call;
    auto on_descriptor = [&](FileCall::Kind kind) {
        call.kind = kind;
        call.path = LinkTarget(DescriptorLink(pid, args[0]));
        call.folder = IsFolder(pid, args[0]);
    };
    auto on_paths = [&](FileCall::Kind kind, uint64_t from_fd, uint64_t from, uint64_t to_fd, uint64_t to) {
        call.kind = kind;
        call.path = ChildPath(pid, from_fd, from);
        if (to != 0) call.target = ChildPath(pid, to_fd, to);
    };
    constexpr uint64_t kHere = uint64_t(AT_FDCWD);
    switch (long(nr)) {
        case SYS_openat:
            on_paths(FileCall::kCreate, args[0], args[1], 0, 0);
            break;
        case SYS_write:
        case SYS_pwrite64:
        case SYS_writev:
        case SYS_pwritev:
#ifdef SYS_pwritev2
        case SYS_pwritev2:
#endif
            on_descriptor(FileCall::kWrite);
            break;
        case SYS_fsync:
        case SYS_fdatasync:
            on_descriptor(FileCall::kSync);
            break;
        case SYS_ftruncate:
        case SYS_fchmod:
        case SYS_sync_file_range:
            on_descriptor(FileCall::kOther);
            break;
#ifdef SYS_renameat
        case SYS_renameat:
#endif
#ifdef SYS_renameat2
        case SYS_renameat2:
#endif
            on_paths(FileCall::kRename, args[0], args[1], args[2], args[3]);
            break;
        case SYS_unlinkat:
            on_paths(FileCall::kRemove, args[0], args[1], 0, 0);
            break;
        case SYS_linkat:
            on_paths(FileCall::kOther, args[0], args[1], args[2], args[3]);
            break;
#ifdef SYS_open
        case SYS_open:
#endif
#ifdef SYS_creat
        case SYS_creat:
#endif
            on_paths(FileCall::kCreate, kHere, args[0], 0, 0);
            break;
#ifdef SYS_rename
        case SYS_rename:
            on_paths(FileCall::kRename, kHere, args[0], kHere, args[1]);
            break;
#endif
#ifdef SYS_unlink
        case SYS_unlink:
            on_paths(FileCall::kRemove, kHere, args[0], 0, 0);
            break;
#endif
        default:
            break;
    }
    return call;
}

}  // namespace

ChildRun RunInChild(const std::function<bool()>& save, uint32_t kill_at) {
    return Run(save, kill_at, nullptr);
}

Trace TraceFileCalls(const std::function<bool()>& save) {
    Trace trace;
    const StepObserver record = [&](pid_t pid, uint64_t nr, const uint64_t* args) {
        trace.calls.push_back(CallOf(pid, nr, args));
    };
    trace.outcome = Run(save, 0, &record).outcome;
    return trace;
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

std::string SweepShortfall(const Sweep& sweep) {
    if (sweep.counting.outcome != Outcome::kSaved) return "the counting run did not save";
    std::string shortfall;
    if (sweep.kills != sweep.counting.steps)
        shortfall +=
            std::to_string(sweep.kills) + " of " + std::to_string(sweep.counting.steps) + " steps killed; ";
    if (sweep.left_old == 0) shortfall += "no kill left the old content; ";
    if (sweep.left_new == 0) shortfall += "no kill left the new content; ";
    return shortfall;
}

std::string FailEachFileStep(
    uint32_t most, const std::function<void()>& prepare, const std::function<bool()>& save,
    const std::function<void(mk_host_fault_kind kind, uint32_t n, bool saved)>& check) {
    std::string wrong;
    for (mk_host_fault_kind kind :
         {MK_HOST_FAULT_OPEN, MK_HOST_FAULT_SHORT_WRITE, MK_HOST_FAULT_FLUSH, MK_HOST_FAULT_CLOSE}) {
        const uint32_t saves = FailEveryHostCall(kind, most, prepare, save,
                                                 [&](uint32_t n, bool saved) { check(kind, n, saved); });
        const std::string name = "fault kind " + std::to_string(kind);
        if (saves <= 1) wrong += name + ": the fault never struck; ";
        if (saves >= most) wrong += name + ": the save never got past the fault; ";
    }
    return wrong;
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

void WriteAll(const std::string& path, const std::string& content, unsigned mode) {
    ::chmod(path.c_str(), 0600);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    ::chmod(path.c_str(), mode);
}

}  // namespace crash
