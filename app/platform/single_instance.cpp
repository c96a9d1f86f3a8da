/*
 * Lets only one process per user act as the running instance. Acquire chooses a private folder and
 * takes a non-blocking exclusive flock on "<name>.lock". The holder binds "<name>.sock" and starts
 * a listener thread; a process that finds the lock taken connects to the socket, sends "raise" and
 * returns Second. The listener polls the socket and an eventfd, and Release writes to the eventfd
 * to stop the thread. Release joins the thread before it closes the descriptors the thread polls,
 * then removes the socket and frees the lock.
 */
#include "app/platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

constexpr char kRaise[] = "raise";

// Only the listed characters pass, so a name can never hold '/'. Refusing a leading '.' excludes
// "." and "..".
bool ValidName(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-'))
            return false;
    return name[0] != '.';
}

// A folder that is ours alone: made when missing, refused when it is a link, someone else's, or open to
// others.
bool PrivateFolder(const std::string& folder, bool make) {
    if (make && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st;
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != ::geteuid()) return false;
    // Every group and other permission bit must be clear.
    return (st.st_mode & 077) == 0;
}

bool FillAddress(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // sun_path needs room for the terminator, so a path as long as the field or longer is refused.
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace

SingleInstance::SingleInstance(std::string name, std::string folder)
    : name_(std::move(name)), folder_(std::move(folder)) {}

SingleInstance::~SingleInstance() { Release(); }

SingleInstance::Result SingleInstance::Acquire(std::function<void()> on_raise) {
    // A repeated Acquire after success returns First without doing anything again.
    if (lock_fd_ >= 0) return Result::First;
    if (!ValidName(name_)) return Result::Failed;
    if (folder_.empty()) {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (runtime && runtime[0] == '/' && PrivateFolder(runtime, false))
            folder_ = runtime;
        else
            folder_ = "/tmp/sonorak-" + std::to_string(::geteuid());
    }
    if (!PrivateFolder(folder_, true)) return Result::Failed;
    std::string lock_path = folder_ + "/" + name_ + ".lock";
    socket_path_ = folder_ + "/" + name_ + ".sock";
    sockaddr_un addr;
    if (!FillAddress(socket_path_, addr)) return Result::Failed;

    // O_NOFOLLOW makes the open fail when the lock path is a symbolic link.
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Result::Failed;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        // Only "held by another" leads to the raise request; any other lock error returns Failed.
        if (errno != EWOULDBLOCK) return Result::Failed;
        // Another instance runs: ask it to come forward.
        int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s >= 0) {
            if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
                (void)!::send(s, kRaise, sizeof kRaise - 1, MSG_NOSIGNAL);
            ::close(s);
        }
        return Result::Second;
    }
    lock_fd_ = fd;

    // The lock is ours, so a socket file left by a crashed instance is stale.
    ::unlink(socket_path_.c_str());
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Any setup failure closes both descriptors but keeps the lock, so the process stays First.
    if (listen_fd_ < 0 || wake_fd_ < 0 ||
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::chmod(socket_path_.c_str(), 0600) != 0 || ::listen(listen_fd_, 4) != 0) {
        // Still the only instance; it just cannot be raised.
        if (listen_fd_ >= 0) ::close(listen_fd_);
        if (wake_fd_ >= 0) ::close(wake_fd_);
        listen_fd_ = wake_fd_ = -1;
        return Result::First;
    }
    on_raise_ = std::move(on_raise);
    // on_raise_ is set before the thread starts, so the thread never sees it empty.
    listener_ = std::thread([this] { Listen(); });
    return Result::First;
}

void SingleInstance::Listen() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Any event on wake_fd_, which only Release writes, ends the thread.
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ucred cred;
        socklen_t len = sizeof cred;
        bool same_user =
            ::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
        char buffer[16];
        size_t got = 0;
        // The peer has one second to say its word.
        while (same_user && got < sizeof buffer) {
            pollfd p = {c, POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0) break;
            ssize_t n = ::recv(c, buffer + got, sizeof buffer - got, 0);
            if (n <= 0) break;
            got += size_t(n);
        }
        ::close(c);
        std::string_view word(buffer, got);
        if (!word.empty() && word.back() == '\n') word.remove_suffix(1);
        if (same_user && word == kRaise && on_raise_) on_raise_();
    }
}

void SingleInstance::Release() {
    if (listener_.joinable()) {
        uint64_t one = 1;
        (void)!::write(wake_fd_, &one, sizeof one);
        listener_.join();
    }
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        ::unlink(socket_path_.c_str());
    }
    if (wake_fd_ >= 0) ::close(wake_fd_);
    listen_fd_ = wake_fd_ = -1;
    if (lock_fd_ >= 0) {
        ::flock(lock_fd_, LOCK_UN);
        ::close(lock_fd_);
        lock_fd_ = -1;
    }
}

}  // namespace platform
