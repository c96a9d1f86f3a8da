// The secondary client's socket layer beside its HTTP transport: descriptor sets and a wait on them,
// the shutdown of one direction of a connection, and the 32-bit byte-order conversion.
//
// A set holds descriptors 0 to FD_SETSIZE - 1 and remembers the highest one, so that a wait needs
// no descriptor count from its caller.
#pragma once

#include <sys/select.h>

#include <cstdint>

struct dtdb_fd_set {
    fd_set set;
    int highest;  // -1 for an empty set
};

void dtdb_sock_fd_zero(dtdb_fd_set* set);
// 0; -1 for a descriptor the set cannot hold or a null set (nothing changes).
int dtdb_sock_fd_set(int fd, dtdb_fd_set* set);
void dtdb_sock_fd_clear(int fd, dtdb_fd_set* set);
bool dtdb_sock_fd_isset(int fd, const dtdb_fd_set* set);

// Waits until a descriptor of the sets (any may be null) is ready, at most timeout_ms (negative:
// without limit). Each set keeps only its ready descriptors. The number of ready descriptors, 0
// when the time ran out, -1 on a failure.
int dtdb_sock_select(dtdb_fd_set* read, dtdb_fd_set* write, dtdb_fd_set* except, int32_t timeout_ms);

// Directions of dtdb_sock_shutdown.
enum : int {
    DTDB_SHUT_RECEIVE = 0,
    DTDB_SHUT_SEND = 1,
    DTDB_SHUT_BOTH = 2,
};
// Ends receiving, sending or both on a connected socket: 0, or -1.
int dtdb_sock_shutdown(int fd, int how);

// Host to network byte order and back.
uint32_t dtdb_sock_htonl(uint32_t value);
uint32_t dtdb_sock_ntohl(uint32_t value);
