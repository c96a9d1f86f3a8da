// One running program per user.
//
// The first instance holds an exclusive lock on a per-user lock file and listens on a per-user local
// socket (mode 0600, in a folder only the user can enter). A second instance finds the lock taken, sends
// "raise" to the socket so that the first brings its window forward, and ends. The listener accepts only
// connections of the same user and only the word "raise".
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace platform {

class SingleInstance {
  public:
    enum class Result { First, Second, Failed };

    // name: letters, digits, '.', '_' and '-'; folder: where the lock and the socket live (empty:
    // $XDG_RUNTIME_DIR, else /tmp/sonorak-<uid>, made with mode 0700 and checked to be the user's own).
    explicit SingleInstance(std::string name, std::string folder = "");
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // First: this process holds the lock; on_raise runs on the listener's thread for every "raise"
    // (it should hand the work to the user-interface thread). Second: another instance holds it and was
    // asked to come forward.
    Result Acquire(std::function<void()> on_raise);
    // Gives the lock up and stops listening (also done by the destructor).
    void Release();

  private:
    void Listen();
    std::string name_;
    std::string folder_;
    std::string socket_path_;
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    int wake_fd_ = -1;
    std::function<void()> on_raise_;
    std::thread listener_;
};

}  // namespace platform
