// Crash tests of the writers of the files a user keeps (import.dat, registration files, Wovi.ini).
//
// A save runs in a child process that this process traces. The child is killed with SIGKILL as it
// enters one of its system calls that change files (writes, syncs, renames, removals, creations
// and truncations, mode changes), so the kill lands between two steps of the writer exactly as a
// crash of the program would, and the folder then holds what the writer left at that point. A
// first run to the end counts those steps, and a sweep kills the save at each of them in turn. A
// seccomp filter in the child hands only those calls to the tracer, so the rest runs at full speed.
// Threads that the save starts are traced with it, and their steps count as its own.
//
// The child only runs the save and leaves with _exit: it must not touch the test framework.
// Linux only (ptrace, seccomp); the child is the tracer's own, so no privilege is needed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kit/runtime/hostfile.h"

namespace crash {

// Every process costs several times more under AddressSanitizer: sweeps there run on smaller files.
#ifdef __SANITIZE_ADDRESS__
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

enum class Outcome {
    kSaved,   // ran to its end and the save answered true
    kFailed,  // ran to its end and the save answered false
    kKilled,  // killed at the step asked for
    kBroken,  // died otherwise (a crash or a sanitizer report) or could not be traced
};

struct ChildRun {
    Outcome outcome = Outcome::kBroken;
    uint32_t steps = 0;  // file-changing system calls the child entered, the killed one included
};

// Runs save in a child: kill_at 0 lets it finish, k >= 1 kills it as it enters its k-th step.
ChildRun RunInChild(const std::function<bool()>& save, uint32_t kill_at = 0);

// One file-changing call of a traced save, with the absolute paths it names.
struct FileCall {
    enum Kind {
        kCreate,  // an open that creates or truncates
        kWrite,
        kSync,    // fsync or fdatasync, of a file or of a folder
        kRename,  // path is the old name, target the new one
        kRemove,
        kOther,  // a mode change, a truncation, a new folder or link
    };
    Kind kind = kOther;
    std::string path;
    std::string target;
    bool folder = false;  // the call was made on a folder
};

struct Trace {
    Outcome outcome = Outcome::kBroken;
    std::vector<FileCall> calls;  // in the order the child made them
};

// Runs save in a child to its end and records every file-changing call it made.
Trace TraceFileCalls(const std::function<bool()>& save);

// Runs save in a child whose files may grow to `limit` bytes: a write past that comes back short
// or fails, as on a full medium.
ChildRun RunWithFileLimit(const std::function<bool()>& save, uint64_t limit);

struct Sweep {
    ChildRun counting;        // the run to the end that counted the steps
    uint32_t kills = 0;       // runs killed at their step
    uint32_t not_killed = 0;  // runs that ended otherwise (the save ran out of steps, or broke)
    uint32_t left_old = 0;    // kills after which check found the old content
    uint32_t left_new = 0;    // kills after which check found the new content
};

// Kills save at each of its steps in turn, or at `most` of them spread evenly from the first to
// the last. prepare() lays out the files before every run (the counting run to the end too);
// check(k) looks at them after the run that killed at step k and answers true when they hold the
// new content. No kill is made when the counting run does not save.
Sweep KillAtSteps(const std::function<void()>& prepare, const std::function<bool()>& save,
                  const std::function<bool(uint32_t step)>& check, uint32_t most = UINT32_MAX);

// Runs save with a host-layer fault of `kind` striking its n-th matching call, for n = 1, 2, ...
// until a save no longer reaches an n-th such call, or up to `most` saves. prepare() precedes
// every save and check(n, saved) follows it; the fault is removed after each save. Answers the
// number of saves; the last one met no fault.
uint32_t FailEveryHostCall(mk_host_fault_kind kind, uint32_t most, const std::function<void()>& prepare,
                           const std::function<bool()>& save,
                           const std::function<void(uint32_t n, bool saved)>& check);

// What a sweep of a save that replaces its file whole must show: the counting run saved, every one
// of its steps was killed, and the kills left the old content as well as the new. "" when it does,
// else what it lacks.
std::string SweepShortfall(const Sweep& sweep);

// Runs FailEveryHostCall with each fault a writer's file steps can meet (a failing open, a short
// write, a failing flush, a failing close), up to `most` saves a kind; check(kind, n, saved) follows
// every save. "" when each kind made a save fail and a later save got past it, else what went wrong.
std::string FailEachFileStep(
    uint32_t most, const std::function<void()>& prepare, const std::function<bool()>& save,
    const std::function<void(mk_host_fault_kind kind, uint32_t n, bool saved)>& check);

// A temporary folder for the runs, removed with everything in it. It lies on a memory file system
// where there is one: a kill leaves the same files on any medium, and the many syncs of the runs
// then cost nothing.
class RunFolder {
  public:
    RunFolder();
    ~RunFolder();
    RunFolder(const RunFolder&) = delete;
    RunFolder& operator=(const RunFolder&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Names in a folder, sorted, without "." and "..".
std::vector<std::string> FolderEntries(const std::string& folder);

// Removes every file of a folder (read-only ones too), so that a run starts from a known layout.
void EmptyFolder(const std::string& folder);
// Replaces a file's content and sets its mode.
void WriteAll(const std::string& path, const std::string& content, unsigned mode = 0600);

}  // namespace crash
