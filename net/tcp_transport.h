// Plain TCP transports: accepted clients and reverse connections. They differ
// only in the text of describe. One socket serves both directions, so a read
// and a write overlap freely; writev is one sendmsg, writevNow one
// MSG_DONTWAIT sendmsg.
#pragma once

#include <atomic>
#include <cstdint>

#include "net/transport.h"

namespace kestrun {

// A socket whose number may be closed while other threads still call on
// it: every call is a use, counted; once a close is asked no use starts, and
// the last one to end closes the number, so that no thread ever reads,
// writes or shuts down a number the process has given to another file.
class GuardedSocket {
  public:
    explicit GuardedSocket(int fd) : fd_(fd), state_(fd < 0 ? kClosing | kClosed : 0) {}
    ~GuardedSocket() { close(false); }
    GuardedSocket(const GuardedSocket&) = delete;
    GuardedSocket& operator=(const GuardedSocket&) = delete;

    // fn(fd)'s result, or closedResult once a close was asked.
    template <typename F>
    int use(F&& fn, int closedResult) {
        if (!enter()) return closedResult;
        const int r = fn(fd_);
        leave();
        return r;
    }
    // Asks the close: with shut, blocked calls are ended first (shutdown);
    // the number is closed now or when the last call in progress returns.
    void close(bool shut);
    bool open() const { return (state_.load(std::memory_order_acquire) & kClosed) == 0; }

  private:
    static constexpr uint32_t kClosing = 1u << 30;
    static constexpr uint32_t kClosed = 1u << 31;
    static constexpr uint32_t kUses = kClosing - 1;
    bool enter();
    void leave();

    const int fd_;
    // Uses in progress, and the two flags.
    std::atomic<uint32_t> state_;
};

class TcpTransport : public Transport {
  public:
    // Takes ownership of the connected socket.
    explicit TcpTransport(int socketFd) : socket_(socketFd) {}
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
    void closeEarly() override;
    bool holdsDescriptor() const override { return socket_.open(); }
    const char* describe(char* buf, size_t size) override;

  private:
    GuardedSocket socket_;
};

class TcpReverseTransport final : public TcpTransport {
  public:
    explicit TcpReverseTransport(int socketFd) : TcpTransport(socketFd) {}
    bool reverse() const override { return true; }
    const char* describe(char* buf, size_t size) override;
};

}  // namespace kestrun
