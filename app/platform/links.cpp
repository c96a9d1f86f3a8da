/*
 * Opens web links by starting the opener program as a detached child process. A link that passes
 * IsOpenableLink is handed to the opener as one argv entry. The opener's name is copied under the
 * mutex, so SetLinkOpener may run concurrently. A detached thread reaps the child, so the caller
 * never waits.
 */
#include "app/platform/links.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "kit/runtime/ascii_case.h"

extern char** environ;

namespace platform {

namespace {

std::mutex g_mutex;
std::string g_opener = "xdg-open";

}  // namespace

bool IsOpenableLink(std::string_view url) {
    for (char c : url)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
    size_t rest;
    if (mk_ascii_istarts_with(url, "https://"))
        rest = 8;
    else if (mk_ascii_istarts_with(url, "http://"))
        rest = 7;
    else
        return false;
    return url.size() > rest && url[rest] != '/';
}

bool OpenLink(std::string_view url) {
    if (!IsOpenableLink(url)) return false;
    std::string program;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        program = g_opener;
    }
    std::string link(url);
    char* argv[] = {program.data(), link.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child reads standard input from /dev/null and runs in a new session, so it is detached
    // from the caller's terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid;
    int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return false;
    // The opener ends soon after handing the link to the browser; reap it without blocking the caller.
    std::thread([pid] {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

void SetLinkOpener(std::string program) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_opener = std::move(program);
}

}  // namespace platform
