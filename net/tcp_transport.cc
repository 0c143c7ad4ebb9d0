#include "net/tcp_transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace kestrun {

void dropTransport(Transport* t) {
    if (t == nullptr) return;
    t->shutdown();
    t->close();
    delete t;
}

int Transport::writev(const iovec* iov, int count, bool more) {
    for (int i = 0; i < count; ++i) {
        if (iov[i].iov_len != 0) return write(iov[i].iov_base, iov[i].iov_len, more);
    }
    return 0;
}

int Transport::readvAvailable(const iovec* iov, int count) {
    for (int i = 0; i < count; ++i) {
        if (iov[i].iov_len != 0) return readAvailable(iov[i].iov_base, iov[i].iov_len);
    }
    return 0;
}

int Transport::writevNow(const iovec*, int) {
    return -EAGAIN;
}

namespace {

// errno saved once, right at the call.
int result(ssize_t n) {
    return n < 0 ? -errno : static_cast<int>(n);
}

}  // namespace

TcpTransport::~TcpTransport() {
    TcpTransport::close();
}

int TcpTransport::setNoDelay() {
    int one = 1;
    return result(setsockopt(socketFd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one));
}

void TcpTransport::shutdown() {
    if (socketFd_ >= 0) ::shutdown(socketFd_, SHUT_RDWR);
}

int TcpTransport::getSockName(sockaddr* addr, socklen_t* len) {
    return result(getsockname(socketFd_, addr, len));
}

int TcpTransport::read(void* buf, size_t len) {
    return result(recv(socketFd_, buf, len, MSG_WAITALL));
}

int TcpTransport::readAvailable(void* buf, size_t len) {
    return result(recv(socketFd_, buf, len, 0));
}

int TcpTransport::readvAvailable(const iovec* iov, int count) {
    msghdr msg = {};
    msg.msg_iov = const_cast<iovec*>(iov);
    msg.msg_iovlen = static_cast<size_t>(count);
    return result(recvmsg(socketFd_, &msg, 0));
}

size_t TcpTransport::waitingBytes() {
    int n = 0;
    if (ioctl(socketFd_, FIONREAD, &n) != 0 || n < 0) return 0;
    return static_cast<size_t>(n);
}

int TcpTransport::write(const void* buf, size_t len, bool more) {
    int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
    return result(send(socketFd_, buf, len, flags));
}

int TcpTransport::writev(const iovec* iov, int count, bool more) {
    msghdr msg = {};
    msg.msg_iov = const_cast<iovec*>(iov);
    msg.msg_iovlen = static_cast<size_t>(count);
    int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
    return result(sendmsg(socketFd_, &msg, flags));
}

int TcpTransport::writevNow(const iovec* iov, int count) {
    msghdr msg = {};
    msg.msg_iov = const_cast<iovec*>(iov);
    msg.msg_iovlen = static_cast<size_t>(count);
    int n = result(sendmsg(socketFd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT));
    return n == -EWOULDBLOCK ? -EAGAIN : n;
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
