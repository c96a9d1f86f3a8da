// The socket layer's descriptor sets, its wait on them, the shutdown of one direction and the byte
// order, on a connected pair of local sockets.
#include "dtdb/socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace {

struct Pair {
    int a = -1, b = -1;
    Pair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        a = fds[0];
        b = fds[1];
    }
    ~Pair() {
        ::close(a);
        ::close(b);
    }
};

TEST(SocketLayer, SetsWaitsShutdownAndByteOrder) {
    dtdb_fd_set set;
    dtdb_sock_fd_zero(&set);
    EXPECT_EQ(set.highest, -1);
    EXPECT_EQ(dtdb_sock_fd_set(3, &set), 0);
    EXPECT_EQ(dtdb_sock_fd_set(9, &set), 0);
    EXPECT_EQ(set.highest, 9);
    // Descriptors a set cannot hold are refused rather than written past its end.
    for (int fd : {-1, FD_SETSIZE, FD_SETSIZE + 100}) {
        EXPECT_EQ(dtdb_sock_fd_set(fd, &set), -1) << fd;
        EXPECT_FALSE(dtdb_sock_fd_isset(fd, &set)) << fd;
    }
    EXPECT_EQ(dtdb_sock_fd_set(3, nullptr), -1);
    dtdb_sock_fd_clear(9, &set);
    EXPECT_FALSE(dtdb_sock_fd_isset(9, &set));
    EXPECT_TRUE(dtdb_sock_fd_isset(3, &set));
    EXPECT_EQ(set.highest, 3);

    Pair p;
    struct Case {
        const char* what;
        const char* send;  // written on b before the wait, null for nothing
        bool read, write;  // a in the read set, in the write set
        int ready;
        bool readable, writable;  // what the sets hold afterwards
    } cases[] = {
        {"nothing to read: the time runs out", nullptr, true, false, 0, false, false},
        {"bytes waiting", "x", true, false, 1, true, false},
        {"a connected socket can be written", nullptr, false, true, 1, false, true},
        {"both at once", "y", true, true, 2, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.send) {
            ASSERT_EQ(::send(p.b, c.send, 1, 0), 1);
        }
        dtdb_fd_set read, write;
        dtdb_sock_fd_zero(&read);
        dtdb_sock_fd_zero(&write);
        if (c.read) dtdb_sock_fd_set(p.a, &read);
        if (c.write) dtdb_sock_fd_set(p.a, &write);
        EXPECT_EQ(dtdb_sock_select(&read, &write, nullptr, 20), c.ready);
        EXPECT_EQ(dtdb_sock_fd_isset(p.a, &read), c.readable);
        EXPECT_EQ(dtdb_sock_fd_isset(p.a, &write), c.writable);
        EXPECT_EQ(read.highest, c.readable ? p.a : -1);
        char drain[8];
        if (c.send) {
            ASSERT_EQ(::recv(p.a, drain, sizeof drain, 0), 1);
        }
    }

    // The peer's end of sending shows as a readable socket that reads nothing.
    EXPECT_EQ(dtdb_sock_shutdown(p.b, DTDB_SHUT_SEND), 0);
    dtdb_fd_set read;
    dtdb_sock_fd_zero(&read);
    dtdb_sock_fd_set(p.a, &read);
    EXPECT_EQ(dtdb_sock_select(&read, nullptr, nullptr, -1), 1);
    char byte;
    EXPECT_EQ(::recv(p.a, &byte, 1, 0), 0);
    EXPECT_EQ(::send(p.b, "z", 1, MSG_NOSIGNAL), -1);
    EXPECT_EQ(dtdb_sock_shutdown(p.a, DTDB_SHUT_BOTH), 0);
    EXPECT_EQ(dtdb_sock_shutdown(p.a, 3), -1);
    EXPECT_EQ(dtdb_sock_shutdown(-1, DTDB_SHUT_RECEIVE), -1);

    // A descriptor that is not open fails the wait.
    int closed = ::dup(p.a);
    ::close(closed);
    dtdb_sock_fd_zero(&read);
    dtdb_sock_fd_set(closed, &read);
    EXPECT_EQ(dtdb_sock_select(&read, nullptr, nullptr, 0), -1);

    const uint32_t network = dtdb_sock_htonl(0x01020304);
    EXPECT_EQ(std::memcmp(&network, "\x01\x02\x03\x04", 4), 0);
    EXPECT_EQ(dtdb_sock_ntohl(network), 0x01020304u);
}

}  // namespace
