// Descriptor sets, select, shutdown and byte order over POSIX sockets.
#include "dtdb/socket.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>

namespace {

bool fits(int fd) { return fd >= 0 && fd < FD_SETSIZE; }

int highest_of(const dtdb_fd_set* set) { return set != nullptr ? set->highest : -1; }

// Lowers the remembered highest descriptor to the highest one still in the set.
void settle(dtdb_fd_set* set) {
    while (set->highest >= 0 && !FD_ISSET(set->highest, &set->set)) --set->highest;
}

}  // namespace

void dtdb_sock_fd_zero(dtdb_fd_set* set) {
    if (set == nullptr) return;
    FD_ZERO(&set->set);
    set->highest = -1;
}

int dtdb_sock_fd_set(int fd, dtdb_fd_set* set) {
    if (set == nullptr || !fits(fd)) return -1;
    FD_SET(fd, &set->set);
    if (fd > set->highest) set->highest = fd;
    return 0;
}

void dtdb_sock_fd_clear(int fd, dtdb_fd_set* set) {
    if (set == nullptr || !fits(fd)) return;
    FD_CLR(fd, &set->set);
    settle(set);
}

bool dtdb_sock_fd_isset(int fd, const dtdb_fd_set* set) {
    return set != nullptr && fits(fd) && FD_ISSET(fd, &set->set);
}

int dtdb_sock_select(dtdb_fd_set* read, dtdb_fd_set* write, dtdb_fd_set* except, int32_t timeout_ms) {
    int highest = highest_of(read);
    if (highest_of(write) > highest) highest = highest_of(write);
    if (highest_of(except) > highest) highest = highest_of(except);
    timeval limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    dtdb_fd_set* sets[] = {read, write, except};
    fd_set asked[3];
    for (int i = 0; i < 3; ++i)
        if (sets[i] != nullptr) asked[i] = sets[i]->set;
    int ready;
    // An interrupted wait goes on, with the sets asked for and the time that is left (which Linux
    // leaves in the limit).
    for (;;) {
        ready = ::select(highest + 1, read ? &read->set : nullptr, write ? &write->set : nullptr,
                         except ? &except->set : nullptr, timeout_ms < 0 ? nullptr : &limit);
        if (ready >= 0 || errno != EINTR) break;
        for (int i = 0; i < 3; ++i)
            if (sets[i] != nullptr) sets[i]->set = asked[i];
    }
    if (ready < 0) return -1;
    for (dtdb_fd_set* set : sets)
        if (set != nullptr) settle(set);
    return ready;
}

int dtdb_sock_shutdown(int fd, int how) {
    static constexpr int k_how[] = {SHUT_RD, SHUT_WR, SHUT_RDWR};
    if (how < DTDB_SHUT_RECEIVE || how > DTDB_SHUT_BOTH) return -1;
    return ::shutdown(fd, k_how[how]) == 0 ? 0 : -1;
}

uint32_t dtdb_sock_htonl(uint32_t value) { return htonl(value); }
uint32_t dtdb_sock_ntohl(uint32_t value) { return ntohl(value); }
