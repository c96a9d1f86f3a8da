/*
 * Opens a TCP connection to the loopback address, sends the request with one send call and gathers
 * whatever arrives until the peer closes, an error occurs or five seconds pass with no data.
 */
#include "refservice/tests/socket_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace refservice_test {

std::string roundtrip(uint16_t port, const std::string& bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        char chunk[4096];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            // A zero from poll means the 5000 ms wait ran out, and a negative value means an
            // error; either ends the read and returns what was gathered so far.
            if (::poll(&p, 1, 5000) <= 0) break;
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            answer.append(chunk, static_cast<size_t>(n));
        }
    }
    // The socket is closed even when connect failed, because it was opened all the same.
    if (fd >= 0) ::close(fd);
    return answer;
}

}  // namespace refservice_test
