// A listening TCP socket on 127.0.0.1 for a test to connect to, or to hand to
// the server as a peer it connects out to. Closed with the object.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "core/unique_fd.h"

namespace kestrun::testing {

class LoopbackListener {
  public:
    // Port 0: one the system chooses. A given port is bound with SO_REUSEADDR,
    // as an earlier user may have left it in TIME_WAIT.
    explicit LoopbackListener(int backlog, uint16_t port = 0);
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    // Bound and listening.
    bool ok() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }
    uint16_t port() const { return ntohs(address_.sin_port); }
    // Where to connect to.
    const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&address_); }
    socklen_t addressLength() const { return sizeof address_; }

    // The next connection (O_CLOEXEC), -1 when none comes within timeoutMs.
    int acceptWithin(int timeoutMs);
    // Blocks until a connection comes; -1 once the listener fails.
    int accept();
    // Stops listening; the port refuses connections from here on.
    void close() { fd_.reset(); }
    // The listening fd, for a holder that closes it itself.
    [[nodiscard]] int release() { return fd_.release(); }

  private:
    UniqueFd fd_;
    sockaddr_in address_ = {};
};

// A plain socket to 127.0.0.1:port, from the loopback address source (host
// order) when one is given; -1 when it cannot connect.
int connectToLoopback(uint16_t port, uint32_t source = INADDR_ANY);

}  // namespace kestrun::testing
