// TLS transports: accepted clients and reverse connections. Both play the TLS
// server with their service's configuration; they differ only in the text of
// describe.
//
// One TLS context serves both directions, and the library does not allow two
// threads in it at once. The socket is non-blocking and every library call
// runs under the transport's lock; a call that has to wait for the socket
// returns WANT_READ or WANT_WRITE, and the caller waits in poll with the lock
// released. So a receive thread that waits for a quiet client never holds
// back the transmit thread, and the reverse.
//
// shutdown only wakes the waits (an eventfd beside the socket) and makes
// every later call fail; the close-notify alert goes out from close, after
// the connection's threads are joined, in one non-blocking attempt, so a peer
// that vanished never holds the thread that closes.
#pragma once

#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "core/mutex.h"
#include "core/unique_fd.h"
#include "net/transport.h"

namespace kestrun {

class TlsConfig;

class TlsTransport : public Transport {
  public:
    // The longest a handshake may take before the peer is dropped.
    static constexpr int kHandshakeTimeoutMs = 10000;

    // Takes ownership of the connected socket; config belongs to the service
    // and outlives the transport.
    TlsTransport(const TlsConfig* config, int socketFd);
    ~TlsTransport() override;

    int setNoDelay() override;
    void shutdown() override;
    int getSockName(sockaddr* addr, socklen_t* len) override;
    int handshake() override;
    size_t heardBytes() const override;
    int read(void* buf, size_t len) override;
    int write(const void* buf, size_t len, bool more) override;
    // Gathers small buffers into one record, so a burst of small frames does
    // not cost a record (and a send) each.
    int writev(const iovec* iov, int count, bool more) override;
    void close() override;
    const char* describe(char* buf, size_t size) override;

  protected:
    const char* describeAs(const char* none, const char* withCertificate, char* buf, size_t size);

  private:
    int runHandshake();
    // Waits until the socket is ready for events or the deadline passes
    // (-1: none). 1 ready, 0 time-out, -ECANCELED after shutdown, -errno.
    int waitSocket(short events, int64_t deadlineMs);
    // A write of at most one record, repeated until the record is out.
    int writeRecord(const uint8_t* buf, size_t len);
    static int sendCallback(void* self, const unsigned char* buf, size_t len);
    static int recvCallback(void* self, unsigned char* buf, size_t len);

    const TlsConfig* const config_;
    mbedtls_net_context netContext_;
    UniqueFd wake_;  // readable once shutdown ran
    std::atomic<bool> shut_{false};
    // While the handshake runs, the receive callback counts the bytes that
    // came, for a full pool to tell a peer whose handshake is under way;
    // heardBytes adds those waiting in the socket, which the peer sent
    // whether or not the handshake's thread has run yet.
    std::atomic<bool> handshaking_{false};
    std::atomic<size_t> heardBytes_{0};
    Mutex mu_;
    mbedtls_ssl_context sslContext_ GUARDED_BY(mu_);
    bool established_ GUARDED_BY(mu_) = false;
    size_t recordPayload_ = 16384;  // set by the handshake, read by the transmit thread
    std::vector<uint8_t> gather_;   // transmit thread only
};

class TlsReverseTransport final : public TlsTransport {
  public:
    using TlsTransport::TlsTransport;
    bool reverse() const override { return true; }
    const char* describe(char* buf, size_t size) override;
};

}  // namespace kestrun
