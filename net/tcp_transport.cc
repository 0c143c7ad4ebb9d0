/*
 * Sends and receives over a plain TCP socket, making each call through GuardedSocket::use so that
 * a socket one thread closes is never touched by another. use takes a lambda and the value to
 * return once a close was asked: -EPIPE for reads and writes, -EBADF for socket queries. Failures
 * come back as negative errno.
 */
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

// Only the first non-empty buffer is sent, so the result may be short and the caller writes the
// rest; when every buffer is empty the result is 0.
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

// Returns -EAGAIN on every call, the same result as a send that would block.
int Transport::writevNow(const iovec*, int) {
    return -EAGAIN;
}

namespace {

// errno saved once, right at the call.
int result(ssize_t n) {
    // For example, errno EPIPE gives -EPIPE, and 512 bytes sent gives 512.
    return n < 0 ? -errno : static_cast<int>(n);
}

}  // namespace

bool GuardedSocket::enter() {
    // The use is counted before the flag is tested; when a close was asked, leave undoes the count
    // and may itself close the number.
    if ((state_.fetch_add(1, std::memory_order_acquire) & kClosing) == 0) return true;
    leave();
    return false;
}

void GuardedSocket::leave() {
    // The low 30 bits count uses and the two flags sit above them. With two reads running, close's
    // own use makes the count 3 and its leave makes it 2; the second read to leave brings it to 0
    // with kClosing set, and that leave closes.
    uint32_t s = state_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    // The last use after a close was asked closes; only one wins the flag.
    while ((s & kClosing) != 0 && (s & kClosed) == 0 && (s & kUses) == 0) {
        // A failed exchange reloads s and the flags are tested again, so only the thread that sets
        // kClosed closes the number.
        if (state_.compare_exchange_weak(s, s | kClosed, std::memory_order_acq_rel)) {
            ::close(fd_);
            return;
        }
    }
}

void GuardedSocket::close(bool shut) {
    // Held as a use while it shuts down, so that the number is still this
    // socket's; the leave closes it when nothing else uses it.
    if (!enter()) return;
    // Only the first close asked may shut the socket down.
    if ((state_.fetch_or(kClosing, std::memory_order_acq_rel) & kClosing) == 0 && shut) {
        ::shutdown(fd_, SHUT_RDWR);
    }
    leave();
}

namespace {

constexpr int kClosedStream = -EPIPE;

}  // namespace

TcpTransport::~TcpTransport() {
    TcpTransport::close();
}

int TcpTransport::setNoDelay() {
    return socket_.use(
        [](int fd) {
            int one = 1;
            return result(setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one));
        },
        -EBADF);
}

void TcpTransport::shutdown() {
    (void)socket_.use([](int fd) { return ::shutdown(fd, SHUT_RDWR); }, 0);
}

int TcpTransport::getSockName(sockaddr* addr, socklen_t* len) {
    return socket_.use([&](int fd) { return result(getsockname(fd, addr, len)); }, -EBADF);
}

int TcpTransport::read(void* buf, size_t len) {
    return socket_.use([&](int fd) { return result(recv(fd, buf, len, MSG_WAITALL)); },
                       kClosedStream);
}

int TcpTransport::readAvailable(void* buf, size_t len) {
    return socket_.use([&](int fd) { return result(recv(fd, buf, len, 0)); }, kClosedStream);
}

int TcpTransport::readvAvailable(const iovec* iov, int count) {
    msghdr msg = {};
    msg.msg_iov = const_cast<iovec*>(iov);
    msg.msg_iovlen = static_cast<size_t>(count);
    return socket_.use([&](int fd) { return result(recvmsg(fd, &msg, 0)); }, kClosedStream);
}

size_t TcpTransport::waitingBytes() {
    int n = 0;
    // ioctl's -1, a closed socket's -1 and a negative count all report 0 waiting bytes.
    if (socket_.use([&](int fd) { return ioctl(fd, FIONREAD, &n); }, -1) != 0 || n < 0) return 0;
    return static_cast<size_t>(n);
}

int TcpTransport::write(const void* buf, size_t len, bool more) {
    // MSG_NOSIGNAL makes a write to a closed connection fail with an error instead of raising
    // SIGPIPE.
    int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
    return socket_.use([&](int fd) { return result(send(fd, buf, len, flags)); }, kClosedStream);
}

int TcpTransport::writev(const iovec* iov, int count, bool more) {
    msghdr msg = {};
    msg.msg_iov = const_cast<iovec*>(iov);
    msg.msg_iovlen = static_cast<size_t>(count);
    int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
    return socket_.use([&](int fd) { return result(sendmsg(fd, &msg, flags)); }, kClosedStream);
}

int TcpTransport::writevNow(const iovec* iov, int count) {
    msghdr msg = {};
    msg.msg_iov = const_cast<iovec*>(iov);
    msg.msg_iovlen = static_cast<size_t>(count);
    int n =
        socket_.use([&](int fd) { return result(sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT)); },
                    kClosedStream);
    // Callers get one value to test, even where EWOULDBLOCK and EAGAIN differ.
    return n == -EWOULDBLOCK ? -EAGAIN : n;
}

void TcpTransport::close() {
    socket_.close(false);
}

void TcpTransport::closeEarly() {
    socket_.close(true);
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
