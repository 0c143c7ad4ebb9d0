#include "net/tcp_service.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/command_line.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/property_store.h"
#include "core/settings.h"
#include "core/text.h"
#include "net/connection_list.h"
#include "net/tcp_transport.h"

namespace kestrun {

namespace {

constexpr int kSynologyPlatformId = 4;

// Creates, binds and listens on one candidate; the socket, or -1.
int listenOn(const addrinfo* ai) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) return -1;
    int off = 0, on = 1;
    if (ai->ai_family != AF_INET &&
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
        close(fd);
        return -1;
    }
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        int err = errno;
        logInfo("Error %d setting reuse socket, %s", err, strerror(err));
        close(fd);
        return -1;
    }
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        int err = errno;
        logInfo("Error %d binding socket, %s", err, strerror(err));
        close(fd);
        return -1;
    }
    if (listen(fd, 10) != 0) {
        int err = errno;
        logInfo("Error %d listening on socket, %s", err, strerror(err));
        close(fd);
        return -1;
    }
    return fd;
}

// The pause after an accept failed for want of a descriptor or memory: the
// pending client stays in the backlog and would make poll return at once.
constexpr int kAcceptPauseMs = 100;

bool outOfResources(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

}  // namespace

void runAcceptLoop(ConnectionList& connections, int listenFd, int stopFd, const AcceptLoop& loop) {
    // An accept error that repeats is logged once an interval.
    RepeatedReport acceptErrors;
    while (!loop.stopRequested()) {
        // poll, not select: the listener's number is not bounded by FD_SETSIZE.
        // The stop's descriptor beside it ends the wait, so none needs a
        // time-out.
        pollfd p[2] = {{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        int n = poll(p, stopFd >= 0 ? 2 : 1, stopFd >= 0 ? -1 : 1000);
        if (n < 0) {
            int err = errno;
            if (err == EINTR) continue;
            logError(loop.pollErrorFormat, err, strerror(err));
            break;
        }
        if (p[0].revents == 0) continue;
        // accept4: the socket must not reach event scripts (close-on-exec),
        // and the peer's address comes with it.
        sockaddr_storage peer = {};
        socklen_t len = sizeof peer;
        int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            int err = errno;
            if (err == EINTR) continue;
            unsigned notLogged = 0;
            if (acceptErrors.admit(std::chrono::steady_clock::now(), &notLogged)) {
                loop.logAcceptError(err, notLogged);
            }
            // Descriptors free up as other clients leave.
            if (outOfResources(err)) poll(nullptr, 0, kAcceptPauseMs);
            continue;
        }
        if (!connections.mayAdmit(peer)) {
            // No reply says so: the client sees the stream closed at once.
            close(fd);
            continue;
        }
        Transport* transport = loop.makeTransport(fd);
        if (int r = transport->setNoDelay(); r != 0) {
            int err = -r;
            logError("Error %d setting NODELAY for client, %s", err, strerror(err));
            dropTransport(transport);
            continue;
        }
        if (loop.establish) {
            loop.establish(transport, peer);
            continue;
        }
        if (transport->handshake() != 1 || connections.addConnection(transport, peer) != 1) {
            dropTransport(transport);
        }
    }
}

int lookUpListenAddresses(const char* node, int port, char service[32], addrinfo** list) {
    snprintf(service, 32, "%d", port);
    *list = nullptr;
    // The resolver takes a numeric service modulo 65536: a port setting out
    // of range would open a listener on some other port.
    if (port < 0 || port > 65535) return EAI_SERVICE;
    addrinfo hints = {};
    hints.ai_flags = AI_PASSIVE | AI_ADDRCONFIG | AI_NUMERICSERV;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    *list = nullptr;
    return getaddrinfo(node, service, &hints, list);
}

int boundPort(int fd) {
    sockaddr_storage bound = {};
    socklen_t len = sizeof bound;
    char portText[32];
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0 ||
        getnameinfo(reinterpret_cast<sockaddr*>(&bound), len, nullptr, 0, portText, sizeof portText,
                    NI_NUMERICSERV) != 0) {
        return -1;
    }
    return atoi(portText);
}

void logListening(const char* kind, bool onInterface, const sockaddr* address, uint32_t port) {
    char addressText[256];
    const char* description = "all network interfaces";
    const char* suffix = "";
    if (!onInterface) {
        if (address->sa_family == AF_INET6) suffix = "(IPv6 dual-stack)";
    } else {
        description = sockaddrToText(address, addressText, sizeof addressText);
        if (description == nullptr) description = "";
    }
    logInfo("Listening on %s at %s port %d %s", description, kind, static_cast<int>(port), suffix);
}

int TcpService::open(uint32_t* port) {
    int p =
        getIntProperty("TCPPort", platformInfo().platformId == kSynologyPlatformId ? 17570 : 12801);
    listenFd_ = -1;
    std::optional<std::string> iface = getStringProperty("NetworkInterface");
    const char* node = iface ? iface->c_str() : nullptr;
    char service[32];
    addrinfo* list = nullptr;
    int rc = lookUpListenAddresses(node, p, service, &list);
    if (rc != 0) {
        int err = errno;
        logError("Error '%s' (%d) calling getaddrinfo for %s:%s", gai_strerror(rc), err,
                 node ? node : "(null)", service);
        fprintf(stderr, "Error %d (%d) calling getaddrinfo for %s:%s", rc, err,
                node ? node : "(null)", service);
        return 0;
    }
    const addrinfo* first = list;
    if (!iface && commandLineOptions().preferIpv6) {
        for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
            if (ai->ai_family == AF_INET6) {
                first = ai;
                break;
            }
        }
    }
    for (const addrinfo* ai = first; ai != nullptr; ai = ai->ai_next) {
        int fd = listenOn(ai);
        if (fd < 0) continue;
        int bound = boundPort(fd);
        if (bound < 0) {
            close(fd);
            continue;
        }
        *port = static_cast<uint32_t>(bound);
        // The socket is bound to this address, so it names it as well.
        logListening("TCP", iface.has_value(), ai->ai_addr, *port);
        listenFd_ = fd;
        break;
    }
    freeaddrinfo(list);
    return listenFd_ != -1 ? 1 : 0;
}

void TcpService::release() {
    // Nothing else closes a listener whose accept thread never ran.
    if (listenFd_ >= 0) close(listenFd_);
    listenFd_ = -1;
}

void TcpService::tcpAcceptThread() {
    runAcceptLoop(connections_, listenFd_, stopFd(),
                  {[this] { return stopRequested(); }, "Error %d selecting server socket, %s",
                   [](int err, unsigned notLogged) {
                       if (notLogged == 0) {
                           logError("Error %d accepting a new socket, %s", err, strerror(err));
                       } else {
                           logError(
                               "Error %d accepting a new socket, %s (%u more "
                               "since the last report)",
                               err, strerror(err), notLogged);
                       }
                   },
                   [](int fd) -> Transport* { return new TcpTransport(fd); }});
    ::shutdown(listenFd_, SHUT_RDWR);
    close(listenFd_);
    listenFd_ = -1;
}

}  // namespace kestrun
