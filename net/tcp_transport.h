// Plain TCP transports: accepted clients and reverse connections. They differ
// only in the text of describe. One socket serves both directions, so a read
// and a write overlap freely; writev is one sendmsg, writevNow one
// MSG_DONTWAIT sendmsg.
#pragma once

#include "net/transport.h"

namespace kestrun {

class TcpTransport : public Transport {
  public:
    // Takes ownership of the connected socket.
    explicit TcpTransport(int socketFd) : socketFd_(socketFd) {}
    ~TcpTransport() override;

    int setNoDelay() override;
    void shutdown() override;
    int getSockName(sockaddr* addr, socklen_t* len) override;
    int handshake() override { return 1; }
    int read(void* buf, size_t len) override;
    int readAvailable(void* buf, size_t len) override;
    int readvAvailable(const iovec* iov, int count) override;
    size_t waitingBytes() override;
    int write(const void* buf, size_t len, bool more) override;
    int writev(const iovec* iov, int count, bool more) override;
    bool writesWithoutWaiting() const override { return true; }
    int writevNow(const iovec* iov, int count) override;
    void close() override;
    const char* describe(char* buf, size_t size) override;

  protected:
    int socketFd_;
};

class TcpReverseTransport final : public TcpTransport {
  public:
    explicit TcpReverseTransport(int socketFd) : TcpTransport(socketFd) {}
    bool reverse() const override { return true; }
    const char* describe(char* buf, size_t size) override;
};

}  // namespace kestrun
