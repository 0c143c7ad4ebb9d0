#include "net/tls_transport.h"

#include <mbedtls/x509_crt.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "core/property_store.h"
#include "net/tls_config.h"

namespace kestrun {

namespace {

int64_t monotonicMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A library error as the Transport contract reports it: 0 for a stream the
// peer ended, -ECONNRESET for a reset, -EIO for a failed socket call, and
// -EPROTO for the rest: a record that does not decrypt or parse (a bad MAC,
// bytes that are no record, a length past the largest record), an alert, a
// message out of turn. After those the session is dead.
int streamResult(int code) {
    switch (code) {
        case MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY:
        case MBEDTLS_ERR_SSL_CONN_EOF:
            return 0;
        case MBEDTLS_ERR_NET_CONN_RESET:
            return -ECONNRESET;
        case MBEDTLS_ERR_NET_SEND_FAILED:
        case MBEDTLS_ERR_NET_RECV_FAILED:
            return -EIO;
        default:
            return -EPROTO;
    }
}

}  // namespace

TlsTransport::TlsTransport(const TlsConfig* config, int socketFd)
    : config_(config), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    mbedtls_net_init(&netContext_);
    netContext_.fd = socketFd;
    MutexLock l(&mu_);
    mbedtls_ssl_init(&sslContext_);
}

TlsTransport::~TlsTransport() {
    TlsTransport::close();
}

int TlsTransport::sendCallback(void* self, const unsigned char* buf, size_t len) {
    int fd = static_cast<TlsTransport*>(self)->netContext_.fd;
    ssize_t n = ::send(fd, buf, len, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return MBEDTLS_ERR_SSL_WANT_WRITE;
    if (err == EPIPE || err == ECONNRESET) return MBEDTLS_ERR_NET_CONN_RESET;
    return MBEDTLS_ERR_NET_SEND_FAILED;
}

int TlsTransport::recvCallback(void* self, unsigned char* buf, size_t len) {
    auto* t = static_cast<TlsTransport*>(self);
    ssize_t n = ::recv(t->netContext_.fd, buf, len, 0);
    if (n > 0 && t->handshaking_.load(std::memory_order_relaxed)) {
        t->heardBytes_.fetch_add(static_cast<size_t>(n), std::memory_order_relaxed);
    }
    if (n >= 0) return static_cast<int>(n);
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return MBEDTLS_ERR_SSL_WANT_READ;
    if (err == ECONNRESET) return MBEDTLS_ERR_NET_CONN_RESET;
    return MBEDTLS_ERR_NET_RECV_FAILED;
}

size_t TlsTransport::heardBytes() const {
    size_t heard = heardBytes_.load(std::memory_order_relaxed);
    int waiting = 0;
    if (netContext_.fd >= 0 && ioctl(netContext_.fd, FIONREAD, &waiting) == 0 && waiting > 0) {
        heard += static_cast<size_t>(waiting);
    }
    return heard;
}

int TlsTransport::setNoDelay() {
    int one = 1;
    if (setsockopt(netContext_.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return -errno;
    return 0;
}

void TlsTransport::shutdown() {
    shut_.store(true);
    uint64_t one = 1;
    if (wake_.valid()) (void)!::write(wake_.get(), &one, sizeof one);
}

int TlsTransport::getSockName(sockaddr* addr, socklen_t* len) {
    return getsockname(netContext_.fd, addr, len) == 0 ? 0 : -errno;
}

int TlsTransport::waitSocket(short events, int64_t deadlineMs) {
    for (;;) {
        if (shut_.load()) return -ECANCELED;
        int timeout = -1;
        if (deadlineMs >= 0) {
            int64_t left = deadlineMs - monotonicMs();
            if (left <= 0) return 0;
            timeout = static_cast<int>(left);
        }
        pollfd p[2] = {{netContext_.fd, events, 0}, {wake_.get(), POLLIN, 0}};
        int n = poll(p, wake_.valid() ? 2 : 1, timeout);
        if (n < 0) {
            int err = errno;
            if (err == EINTR) continue;
            return -err;
        }
        if (n == 0) continue;  // the deadline is checked above
        if (p[1].revents != 0 || shut_.load()) return -ECANCELED;
        // An error or hang-up is for the next library call to report.
        if (p[0].revents != 0) return 1;
    }
}

int TlsTransport::handshake() {
    // Only the handshake counts the bytes that came.
    handshaking_.store(true, std::memory_order_relaxed);
    int established = runHandshake();
    handshaking_.store(false, std::memory_order_relaxed);
    return established;
}

int TlsTransport::runHandshake() {
    char text[255];
    std::optional<std::string> useClientCerts = getStringProperty("SSLUseClientCerts", "0");
    int authmode = useClientCerts && *useClientCerts == "1" ? MBEDTLS_SSL_VERIFY_REQUIRED
                                                            : MBEDTLS_SSL_VERIFY_OPTIONAL;
    // Held throughout, waits included: the connection and its threads do
    // not exist yet, so nothing else can want the context.
    MutexLock l(&mu_);
    int r = mbedtls_ssl_setup(&sslContext_, config_->config());
    if (r != 0) {
        logError("Error 0x%04x calling ssl_setup, %s", tlsErrorMagnitude(r),
                 tlsErrorText(r, text, sizeof text));
        return 0;
    }
    // Per connection, not on the shared configuration: a handshake must not
    // write what the running connections' contexts read.
    mbedtls_ssl_set_hs_authmode(&sslContext_, authmode);
    mbedtls_ssl_set_bio(&sslContext_, this, sendCallback, recvCallback, nullptr);
    if (mbedtls_net_set_nonblock(&netContext_) != 0) {
        r = MBEDTLS_ERR_NET_SOCKET_FAILED;
    } else {
        // A peer that connects and says nothing is dropped at the deadline,
        // so it holds its handshake thread (or the connector) for a bounded
        // time.
        const int64_t deadline = monotonicMs() + kHandshakeTimeoutMs;
        for (;;) {
            r = mbedtls_ssl_handshake(&sslContext_);
            if (r != MBEDTLS_ERR_SSL_WANT_READ && r != MBEDTLS_ERR_SSL_WANT_WRITE) break;
            int w = waitSocket(r == MBEDTLS_ERR_SSL_WANT_READ ? POLLIN : POLLOUT, deadline);
            // A stopping service ended it: nothing about the peer to report.
            if (w == -ECANCELED) return 0;
            if (w == 0) r = MBEDTLS_ERR_SSL_TIMEOUT;
            if (w < 0) r = MBEDTLS_ERR_NET_RECV_FAILED;
            if (w != 1) break;
        }
    }
    if (r != 0) {
        // A peer can fail handshakes as fast as it connects: limited per address.
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        if (getpeername(netContext_.fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
            peer.ss_family = AF_UNSPEC;
        }
        logRepeated(LOG_ERR, peerSource(reinterpret_cast<const sockaddr*>(&peer)),
                    "Error -0x%04x during SSL handshake, %s", tlsErrorMagnitude(r),
                    tlsErrorText(r, text, sizeof text));
        return 0;
    }
    established_ = true;
    int payload = mbedtls_ssl_get_max_out_record_payload(&sslContext_);
    if (payload > 0) recordPayload_ = static_cast<size_t>(payload);
    return 1;
}

int TlsTransport::read(void* buf, size_t len) {
    for (;;) {
        if (shut_.load()) return -ECANCELED;
        int r;
        {
            MutexLock l(&mu_);
            r = mbedtls_ssl_read(&sslContext_, static_cast<unsigned char*>(buf), len);
        }
        if (r > 0) return r;
        if (r == 0) return 0;
        if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) {
            int w = waitSocket(r == MBEDTLS_ERR_SSL_WANT_READ ? POLLIN : POLLOUT, -1);
            if (w < 0) return w;
            continue;
        }
        return streamResult(r);
    }
}

int TlsTransport::writeRecord(const uint8_t* buf, size_t len) {
    bool interrupted = false;
    for (;;) {
        if (shut_.load()) return -ECANCELED;
        int r;
        {
            MutexLock l(&mu_);
            // The library finishes a record it began before it sends an
            // alert; when a read's alert flushed the rest of ours, the record
            // is out and writing it again would repeat its bytes.
            if (interrupted && sslContext_.out_left == 0) return static_cast<int>(len);
            r = mbedtls_ssl_write(&sslContext_, buf, len);
        }
        if (r > 0) return r;
        if (r == MBEDTLS_ERR_SSL_WANT_WRITE) {
            interrupted = true;
            int w = waitSocket(POLLOUT, -1);
            if (w < 0) return w;
            continue;
        }
        if (r == MBEDTLS_ERR_SSL_WANT_READ) {
            // Only a renegotiation makes a write read, and the receive thread
            // may take the bytes first: look again shortly either way.
            int w = waitSocket(POLLIN, monotonicMs() + 100);
            if (w < 0) return w;
            continue;
        }
        return r == 0 ? 0 : streamResult(r);
    }
}

int TlsTransport::write(const void* buf, size_t len, bool) {
    return writeRecord(static_cast<const uint8_t*>(buf), std::min(len, recordPayload_));
}

int TlsTransport::writev(const iovec* iov, int count, bool more) {
    int first = 0;
    while (first < count && iov[first].iov_len == 0) ++first;
    if (first == count) return 0;
    if (iov[first].iov_len >= recordPayload_ || first == count - 1) {
        return write(iov[first].iov_base, iov[first].iov_len, more);
    }
    gather_.clear();
    for (int i = first; i < count && gather_.size() < recordPayload_; ++i) {
        size_t take = std::min(iov[i].iov_len, recordPayload_ - gather_.size());
        const auto* p = static_cast<const uint8_t*>(iov[i].iov_base);
        gather_.insert(gather_.end(), p, p + take);
    }
    return writeRecord(gather_.data(), gather_.size());
}

void TlsTransport::close() {
    {
        MutexLock l(&mu_);
        // Both connection threads are gone: the alert is the only user of the
        // context now. One non-blocking attempt; a peer that stopped reading
        // does not get it.
        if (established_ && netContext_.fd >= 0) (void)mbedtls_ssl_close_notify(&sslContext_);
        established_ = false;
        mbedtls_ssl_free(&sslContext_);
        mbedtls_ssl_init(&sslContext_);
    }
    mbedtls_net_free(&netContext_);
}

const char* TlsTransport::describeAs(const char* none, const char* withCertificate, char* buf,
                                     size_t size) {
    if (size == 0) return buf;
    MutexLock l(&mu_);
    const mbedtls_x509_crt* peer = mbedtls_ssl_get_peer_cert(&sslContext_);
    if (peer == nullptr) {
        snprintf(buf, size, "%s", none);
        return buf;
    }
    size_t prefix = strlen(withCertificate);
    int n = snprintf(buf, size, "%s", withCertificate);
    if (n < 0 || static_cast<size_t>(n) + 2 > size) return buf;
    // The certificate text fits between the prefix and ")": a description
    // the log line cannot hold is left out whole rather than cut.
    std::vector<char> info(size - prefix - 1);
    int written = mbedtls_x509_crt_info(info.data(), info.size(), "", peer);
    size_t end = prefix;
    if (written > 0) {
        size_t n = strnlen(info.data(), info.size() - 1);
        for (size_t i = 0; i < n; ++i) {
            char c = info[i];
            buf[end++] = c == '\t' || c == '\n' || c == '\r' ? ' ' : c;
        }
    }
    buf[end++] = ')';
    buf[end] = '\0';
    return buf;
}

const char* TlsTransport::describe(char* buf, size_t size) {
    return describeAs("(TCP SSL with no Client Certificate)",
                      "(TCP SSL with Client Certificate:", buf, size);
}

const char* TlsReverseTransport::describe(char* buf, size_t size) {
    return describeAs("(Reverse TCP SSL with no Client Certificate)",
                      "(Reverse TCP SSL with Client Certificate:", buf, size);
}

}  // namespace kestrun
