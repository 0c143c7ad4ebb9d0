/*
 * Runs the TLS listener and the reverse TLS connector. open loads the TLS configuration, then
 * binds one dual-stack socket on SSLPort. The accept thread wraps each accepted socket in a
 * TlsTransport that points at that configuration and hands it to the handshake pool. stop cancels
 * the pool as part of stopThread, then joins it once the thread has ended.
 */
#include "net/tls_service.h"

#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "core/property_store.h"
#include "net/connection_list.h"
#include "net/tcp_service.h"
#include "net/tls_transport.h"

namespace kestrun {

namespace {

// The library's bind with one change: an IPv6 socket also takes IPv4
// clients. 0, or the library's error code; the socket is left in ctx.
int bindDualStack(mbedtls_net_context* ctx, const char* host, const char* port) {
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // A null host asks for the wildcard address, which listens on every interface.
    if (host == nullptr) hints.ai_flags = AI_PASSIVE;
    addrinfo* list = nullptr;
    if (getaddrinfo(host, port, &hints, &list) != 0) return MBEDTLS_ERR_NET_UNKNOWN_HOST;
    // Holds the last failure's code, so when every address fails the result says why the last one
    // did.
    int result = MBEDTLS_ERR_NET_UNKNOWN_HOST;
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        // SOCK_CLOEXEC keeps the listener out of child processes.
        int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            result = MBEDTLS_ERR_NET_SOCKET_FAILED;
            continue;
        }
        int off = 0, on = 1;
        // Clearing IPV6_V6ONLY lets an IPv6 socket take IPv4 clients too; SO_REUSEADDR lets a
        // restart bind the port while old connections are still in TIME_WAIT.
        if ((ai->ai_family == AF_INET6 &&
             setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) ||
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
            close(fd);
            result = MBEDTLS_ERR_NET_SOCKET_FAILED;
            continue;
        }
        if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            close(fd);
            result = MBEDTLS_ERR_NET_BIND_FAILED;
            continue;
        }
        // A backlog of 10 pending connections.
        if (listen(fd, 10) != 0) {
            close(fd);
            result = MBEDTLS_ERR_NET_LISTEN_FAILED;
            continue;
        }
        // Only a socket that has bound and is listening reaches ctx.
        ctx->fd = fd;
        result = 0;
        break;
    }
    freeaddrinfo(list);
    return result;
}

}  // namespace

TlsService::TlsService(ConnectionList& connections)
    : ServiceObject("TCP SSL Service"), connections_(connections) {
    // Leaves fd at -1 until bindDualStack stores a listener.
    mbedtls_net_init(&listenContext_);
}

TlsService::~TlsService() {
    mbedtls_net_free(&listenContext_);
}

void TlsService::release() {
    tls_.release();
    // Only a listener whose accept thread never ran is still open.
    mbedtls_net_free(&listenContext_);
}

int TlsService::open(uint32_t* port) {
    // load has already logged why it failed.
    if (tls_.load() != 1) return 0;
    int p = getIntProperty("SSLPort", 12802);
    std::optional<std::string> iface = getStringProperty("NetworkInterface");
    char service[32];
    addrinfo* list = nullptr;
    if (lookUpListenAddresses(iface ? iface->c_str() : nullptr, p, service, &list) != 0) return 0;
    // An IPv6 address is tried first, because its dual-stack socket also takes IPv4; when one
    // exists, addresses listed before it are not tried.
    const addrinfo* first = list;
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET6) {
            first = ai;
            break;
        }
    }
    char text[255];
    bool listening = false;
    // Stops at the first address that listens.
    for (const addrinfo* ai = first; ai != nullptr && !listening; ai = ai->ai_next) {
        char hostText[255];
        char portText[32];
        // Numeric forms, so bindDualStack's getaddrinfo gets an address rather than a name.
        int rc = getnameinfo(ai->ai_addr, ai->ai_addrlen, hostText, sizeof hostText, portText,
                             sizeof portText, NI_NUMERICHOST | NI_NUMERICSERV);
        if (rc != 0) {
            logError("Error -0x%04x calling getnameinfo for ssl, %s", tlsErrorMagnitude(rc),
                     tlsErrorText(rc, text, sizeof text));
            continue;
        }
        rc = bindDualStack(&listenContext_, hostText, portText);
        if (rc != 0) {
            logError("Error -0x%04x calling mbedtls_net_bind for ssl, %s", tlsErrorMagnitude(rc),
                     tlsErrorText(rc, text, sizeof text));
            continue;
        }
        // The port actually bound, so that SSLPort 0 is never advertised.
        int bound = boundPort(listenContext_.fd);
        if (bound < 0) {
            // A listener whose port cannot be read is closed, and the next address is tried.
            mbedtls_net_free(&listenContext_);
            continue;
        }
        *port = static_cast<uint32_t>(bound);
        logListening("TCP SSL", iface.has_value(), ai->ai_addr, *port);
        listening = true;
    }
    freeaddrinfo(list);
    return listening ? 1 : 0;
}

void TlsService::sslAcceptThread() {
    runAcceptLoop(connections_, listenContext_.fd, stopFd(),
                  {[this] { return stopRequested(); }, "Error %d selecting server SSL socket, %s",
                   [](int, unsigned notLogged) {
                       // The library's code for a failed accept, as its own accept reports it.
                       char text[255];
                       int rc = MBEDTLS_ERR_NET_ACCEPT_FAILED;
                       // notLogged counts the failures not reported since the last line, so a
                       // burst of failed accepts logs a count instead of one line each.
                       if (notLogged == 0) {
                           logError("Error 0x%04x accepting a new SSL socket, %s",
                                    tlsErrorMagnitude(rc), tlsErrorText(rc, text, sizeof text));
                       } else {
                           logError(
                               "Error 0x%04x accepting a new SSL socket, %s (%u more since "
                               "the last report)",
                               tlsErrorMagnitude(rc), tlsErrorText(rc, text, sizeof text),
                               notLogged);
                       }
                   },
                   [this](int fd) -> Transport* { return new TlsTransport(&tls_, fd); },
                   // The pool takes every client: it drops, or makes room.
                   [this](Transport* t, const sockaddr_storage& p) { handshakes_.submit(t, p); }});
    // The listener is closed by the thread that used it, once the loop ends.
    mbedtls_net_free(&listenContext_);
}

void TlsService::stop(uint8_t) {
    // The cancel runs as part of stopThread and ends the handshakes in progress.
    stopThread([this] { handshakes_.cancel(); });
    // The accept thread, the only one that submits, has ended.
    handshakes_.join();
}

void TlsReverseService::stop(uint8_t) {
    stopThread([this] {
        // Wakes waits in the property store so the reverse thread sees the stop.
        propertyStore().wakeWaiters();
        handshakes_.cancel();
    });
    // Waits for the pool once the thread has ended.
    handshakes_.join();
}

void TlsReverseService::sslReverseClientsThread() {
    reverseClientsLoop(
        "SSLReverseClients", [this] { return stopRequested(); },
        [this](const std::string& list) {
            // Each pass connects the listed clients with this service's configuration and
            // handshake pool.
            connectSslReverseClients(connections_, &tls_, &handshakes_, list,
                                     [this] { return stopRequested(); });
        });
}

}  // namespace kestrun
