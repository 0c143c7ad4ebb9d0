#include "net/tcp_transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cstdio>

namespace kestrun {

void dropTransport(Transport* t) {
    if (t == nullptr) return;
    t->shutdown();
    t->close();
    delete t;
}

TcpTransport::~TcpTransport() {
    close();
}

int TcpTransport::setNoDelay() {
    int one = 1;
    return setsockopt(socketFd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0 ? 0 : -1;
}

void TcpTransport::shutdown() {
    if (socketFd_ >= 0) ::shutdown(socketFd_, SHUT_RDWR);
}

int TcpTransport::getSockName(sockaddr* addr, socklen_t* len) {
    return getsockname(socketFd_, addr, len) == 0 ? 0 : -1;
}

int TcpTransport::read(void* buf, size_t len) {
    return static_cast<int>(recv(socketFd_, buf, len, MSG_WAITALL));
}

int TcpTransport::write(const void* buf, size_t len, bool more) {
    int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
    return static_cast<int>(send(socketFd_, buf, len, flags));
}

void TcpTransport::close() {
    if (socketFd_ >= 0) ::close(socketFd_);
    socketFd_ = -1;
}

const char* TcpTransport::describe(char* buf, size_t size) {
    snprintf(buf, size, "%s", "(Standard TCP)");
    return buf;
}

const char* TcpReverseTransport::describe(char* buf, size_t size) {
    snprintf(buf, size, "%s", "(Reverse TCP)");
    return buf;
}

}  // namespace kestrun
