/*
 * Builds a listening IPv4 socket bound to the loopback address and records the address the kernel
 * actually assigned. The constructor keeps the descriptor only after bind, listen and getsockname
 * all succeed, so ok() is false on any failure. Accepts hand back plain descriptors that the
 * caller owns, and connectToLoopback makes the client side.
 */
#include "tests/support/loopback_listener.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace kestrun::testing {

LoopbackListener::LoopbackListener(int backlog, uint16_t port) {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // On every early return below, fd_ stays empty, so ok() reports the failure.
    if (!fd) return;
    if (port != 0) {
        int one = 1;
        setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    if (listen(fd.get(), backlog) != 0) return;
    // Reads back the bound address so that port() gives the port the system chose when 0 was asked
    // for.
    if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return;
    address_ = a;
    fd_ = std::move(fd);
}

int LoopbackListener::acceptWithin(int timeoutMs) {
    pollfd p{fd_.get(), POLLIN, 0};
    // A time-out (0) and a poll error (-1) both give -1 without calling accept.
    if (poll(&p, 1, timeoutMs) != 1) return -1;
    return accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
}

int LoopbackListener::accept() {
    return accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
}

int connectToLoopback(uint16_t port, uint32_t source) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from = {};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(source);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding to a chosen loopback source first fixes the address the server sees as its peer;
    // INADDR_ANY skips the bind and lets the kernel pick.
    if ((source != INADDR_ANY && bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) ||
        connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace kestrun::testing
