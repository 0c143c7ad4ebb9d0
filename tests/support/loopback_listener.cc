#include "tests/support/loopback_listener.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <utility>

namespace kestrun::testing {

LoopbackListener::LoopbackListener(int backlog, uint16_t port) {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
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
    if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return;
    address_ = a;
    fd_ = std::move(fd);
}

int LoopbackListener::acceptWithin(int timeoutMs) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return -1;
    return accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
}

int LoopbackListener::accept() {
    return accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
}

}  // namespace kestrun::testing
