// Reverse clients: the server connects out to clients listed in
// ReverseClients (SSLReverseClients with TLS), and clients edit that list
// with types 62, 63 and 64.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/command_line.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/property_store.h"
#include "core/settings.h"
#include "net/client_events.h"
#include "net/client_text.h"
#include "net/comma_list.h"
#include "net/connection_list.h"
#include "net/dispatch.h"
#include "net/network_requests.h"
#include "net/tcp_service.h"
#include "net/tcp_transport.h"
#include "net/tls_service.h"
#include "net/tls_transport.h"

namespace kestrun {

namespace {

// Bounds on an entry's parts: host or port text longer than these is skipped in connectEntry, and
// an edited entry longer than kMaxEntry is refused.
constexpr size_t kMaxHost = 255;
constexpr size_t kMaxPort = 31;
constexpr size_t kMaxEntry = 254;

// The edit requests and the Get request work on this key, which follows the server's TLS setting,
// so clients see the list of the running kind.
const char* listKey() {
    return serverSettings().tls() ? "SSLReverseClients" : "ReverseClients";
}

// Every added entry is given this port, whatever port the client sent.
int reversePort() {
    return serverSettings().tls() ? getIntProperty("SSLReverseClientsPort", 12804)
                                  : getIntProperty("ReverseClientsPort", 12803);
}

// True when some connection's peer address matches record byte for byte, port included; the second
// callback does nothing, as only the match matters.
bool alreadyConnected(ConnectionList& connections, const sockaddr_storage& record) {
    return connections.withFirst(
        [&record](const Connection& c) {
            return memcmp(&c.peerAddress, &record, sizeof record) == 0;
        },
        [](Connection&) {});
}

// What the plain and the TLS pass do differently.
struct ReverseKind {
    const char* portKey;
    int32_t portDefault;
    bool tls;
    // The transport for a connected socket, which it then owns.
    std::function<Transport*(int fd)> wrap;
    // Runs the handshake, when not the transport itself.
    std::function<int(Transport*)> handshake = nullptr;
};

// Splits at the last colon, so "host:7000" gives port "7000"; an entry without a colon uses the
// kind's port setting, e.g. 12803 for plain.
void connectEntry(ConnectionList& connections, const std::string& entry, const ReverseKind& kind) {
    std::string host = entry;
    std::string port;
    size_t colon = entry.rfind(':');
    if (colon != std::string::npos) {
        host = entry.substr(0, colon);
        port = entry.substr(colon + 1);
    } else {
        port = std::to_string(getIntProperty(kind.portKey, kind.portDefault));
    }
    // Longer parts cannot name a host or a port; the entry is skipped.
    if (host.size() > kMaxHost || port.size() > kMaxPort) return;

    addrinfo hints = {};
    // With AI_NUMERICSERV the port text must be a number, so no service-name look-up takes place.
    hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    if (rc != 0) {
        if (kind.tls) {
            logWarning("Error '%s' (%d) calling getaddrinfo for reverse SSL client %s:%s",
                       gai_strerror(rc), rc, host.c_str(), port.c_str());
        } else {
            logWarning("Error '%s' (%d) calling getaddrinfo for reverse client %s:%s",
                       gai_strerror(rc), rc, host.c_str(), port.c_str());
        }
        return;
    }
    // Copies an address into a zeroed sockaddr_storage, so the byte comparison with a connection's
    // peer finds no leftover bytes past the address length.
    auto recordOf = [](const addrinfo* ai) {
        sockaddr_storage r = {};
        memcpy(&r, ai->ai_addr, ai->ai_addrlen < sizeof r ? ai->ai_addrlen : sizeof r);
        return r;
    };
    // If any resolved address already has a connection, the whole entry is skipped, so a host
    // reachable over both IPv4 and IPv6 is not connected twice.
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (alreadyConnected(connections, recordOf(ai))) {
            freeaddrinfo(list);
            return;
        }
    }
    // Tries the addresses in resolver order; a socket that fails to connect is closed and the next
    // address is tried.
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) continue;
        if (connectWithTimeout(fd, ai->ai_addr, ai->ai_addrlen) != 1) {
            close(fd);
            continue;
        }
        sockaddr_storage peer = recordOf(ai);
        // From here the transport owns fd, so failures go through dropTransport rather than close.
        Transport* transport = kind.wrap(fd);
        // setNoDelay reports a negative errno, which is turned positive for the log.
        if (int r = transport->setNoDelay(); r != 0) {
            int err = -r;
            logError("Error %d setting NODELAY for client, %s", err, strerror(err));
            dropTransport(transport);
        } else if ((kind.handshake ? kind.handshake(transport) : transport->handshake()) != 1 ||
                   connections.addConnection(transport, peer) != 1) {
            dropTransport(transport);
        }
        // Only the first address that connects is used: a failed handshake or addConnection does
        // not fall back to later addresses.
        break;
    }
    freeaddrinfo(list);
}

}  // namespace

// Connects non-blocking so the wait can be bounded at 4 seconds, then restores the socket's
// original flags; on failure the flags stay as they are, since the caller closes fd.
int connectWithTimeout(int fd, const sockaddr* addr, socklen_t len) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return 0;
    if (connect(fd, addr, len) == 0) {
        fcntl(fd, F_SETFL, flags);
        return 1;
    }
    // EINPROGRESS is the only error meaning the connect is still under way; any other ends the
    // attempt.
    if (errno != EINPROGRESS) return 0;
    // poll, not select: with many clients connected the socket's number can
    // pass FD_SETSIZE, and FD_SET would write outside its set.
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do {
        ready = poll(&p, 1, 4000);
    } while (ready < 0 && errno == EINTR);
    // ready is 0 on a time-out and -1 on a poll error other than EINTR; both count as failure.
    if (ready != 1) return 0;
    int error = 0;
    socklen_t errorLength = sizeof error;
    // A writable socket alone does not prove success: SO_ERROR holds the connect's result, such as
    // ECONNREFUSED, and any non-zero value fails.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &errorLength) != 0 || error != 0) return 0;
    fcntl(fd, F_SETFL, flags);
    return 1;
}

namespace {

// The stop is checked before each entry, so a stop request waits at most for the entry in
// progress.
void connectEntries(ConnectionList& connections, const std::string& list, const ReverseKind& kind,
                    const std::function<bool()>& stop) {
    // Each entry may take a connect time-out: a long list must not hold
    // the shutdown for all of them.
    for (const std::string& entry : splitCommaList(list)) {
        if (stop()) return;
        // Empty entries, as "a,,b" yields, are passed over.
        if (!entry.empty()) connectEntry(connections, entry, kind);
    }
}

}  // namespace

void connectReverseClients(ConnectionList& connections, const std::string& list,
                           const std::function<bool()>& stop) {
    // Plain kind: no handshake callback is given, so the transport's own handshake runs.
    connectEntries(connections, list,
                   {"ReverseClientsPort", 12803, false,
                    [](int fd) -> Transport* { return new TcpReverseTransport(fd); }},
                   stop);
}

void connectSslReverseClients(ConnectionList& connections, const TlsConfig* tls,
                              HandshakePool* handshakes, const std::string& list,
                              const std::function<bool()>& stop) {
    // TLS kind: the handshake runs on this reverse thread through the pool's runHere instead of
    // the transport's own handshake.
    connectEntries(connections, list,
                   {"SSLReverseClientsPort", 12804, true,
                    [tls](int fd) -> Transport* { return new TlsReverseTransport(tls, fd); },
                    [handshakes](Transport* t) { return handshakes->runHere(t); }},
                   stop);
}

void reverseClientsLoop(const char* listKey, const std::function<bool()>& stop,
                        const std::function<void(std::string)>& pass) {
    const int32_t period = getIntProperty("ReverseClientsRetryPeriod", 15);
    // Only the period's low byte counts, as the cast keeps it: the default 15 gives 15 seconds,
    // and 300 gives 44.
    const std::chrono::seconds pause(static_cast<uint8_t>(period));
    PropertyStore& store = propertyStore();
    while (!stop()) {
        // The change count is taken before the list is read, so a change made right after the read
        // still ends the wait below instead of being missed.
        const uint64_t seen = store.changeCount();
        std::optional<std::string> list = getRawStringProperty(listKey);
        // A missing key and a list with no entries are treated alike.
        if (!list || countListEntries(*list) == 0) {
            // Nothing to connect until a request (or any change) edits the
            // configuration.
            store.waitForChange(seen, std::chrono::steady_clock::time_point::max(), stop);
            continue;
        }
        pass(std::move(*list));
        // Changes meanwhile wait for the next pass, as the list is read there.
        const auto due = std::chrono::steady_clock::now() + pause;
        // A change wakes waitForChange early, but the loop then waits again with the new count
        // until due, so only a stop cuts the pause short.
        while (!stop() && std::chrono::steady_clock::now() < due) {
            store.waitForChange(store.changeCount(), due, stop);
        }
    }
}

void TcpReverseService::stop(uint8_t) {
    // The reverse thread may be sleeping in waitForChange with no deadline; waking the store's
    // waiters lets it see the stop flag.
    stopThread([] { propertyStore().wakeWaiters(); });
}

void TcpReverseService::reverseClientsThread() {
    reverseClientsLoop(
        "ReverseClients", [this] { return stopRequested(); },
        [this](const std::string& list) {
            // connections_ is the list the listener of the same kind also fills, so
            // alreadyConnected sees clients that connected in as well.
            connectReverseClients(connections_, list, [this] { return stopRequested(); });
        });
}

// Shared by add and remove: the client's text is cut to a host, given the server's reverse port,
// checked, passed to the event script when one is set, then added to or removed from the stored
// list.
void NetworkRequests::editReverseClients(uint16_t connectionId, const MessageHeader* m, bool add) {
    const char* event = add ? "OnAddReverseClient" : "OnRemoveReverseClient";
    std::optional<std::string> script = getStringProperty(event);
    ClientText t = clientText(m, m->payloadLength.get());
    std::string host(t.text);
    size_t colon = host.rfind(':');
    // Everything from the last colon on is dropped, so "host:9000" becomes "host:12803" on a plain
    // server with the default port.
    if (colon != std::string::npos) host.resize(colon);
    // Two bytes beyond kMaxEntry, so snprintf's count n reveals an entry that is too long (n >
    // 254) instead of letting a shortened one fit.
    char entry[kMaxEntry + 2];
    int n = snprintf(entry, sizeof entry, "%s:%u", host.c_str(),
                     static_cast<unsigned>(static_cast<uint16_t>(reversePort())));
    // These checks run after formatting so that n is known; on a refusal the warning goes through
    // logRepeatedWarning for this connection and nothing is stored.
    if (!t.acceptable(true) || host.empty() || n < 0 || static_cast<size_t>(n) > kMaxEntry) {
        logRepeatedWarning(connectionId,
                           "Warning, refusing reverse client \"%s\" from connection %u",
                           std::string(t.text).c_str(), connectionId);
        return;
    }
    // With a script configured, the edit goes ahead only when the script returns 1; otherwise the
    // request ends with no log here.
    if (script && runClientEventScript(connections_, event, *script, connectionId) != 1) {
        return;
    }
    std::string e = entry;
    bool full = false;
    // updateProperty passes the current value to the callback; returning false leaves the stored
    // list as it was.
    int r = propertyStore().updateProperty(listKey(), [&](std::string& value) {
        std::string edited = add ? appendToCommaList(value, e) : removeFromCommaList(value, e);
        // Only a new entry counts against the bound; a full list can shrink.
        if (edited != value && add && countListEntries(value) >= kMaxReverseClients) {
            full = true;
            return false;
        }
        value = std::move(edited);
        return true;
    });
    // full is set only by an add that would grow a list that already holds kMaxReverseClients
    // entries.
    if (full) {
        logRepeatedWarning(
            connectionId,
            "Warning, refusing reverse client \"%s\" from connection %u: the list holds %zu "
            "entries",
            entry, connectionId, kMaxReverseClients);
    }
    (void)r;
}

void NetworkRequests::handleAddReverseClientRequest(uint16_t connectionId, const MessageHeader* m) {
    editReverseClients(connectionId, m, true);
}

void NetworkRequests::handleRemoveReverseClientRequest(uint16_t connectionId,
                                                       const MessageHeader* m) {
    editReverseClients(connectionId, m, false);
}

void NetworkRequests::handleGetReverseClientsRequest(uint16_t connectionId, const MessageHeader*) {
    // Replies with the list text of the running kind, or an empty text when the key is unset.
    std::string text = getRawStringProperty(listKey()).value_or("");
    MessagePtr reply(
        allocMessage(MSG_GET_REVERSE_CLIENTS_REPLY, static_cast<uint32_t>(text.size() + 1)));
    // The payload is one byte longer than the text, and only the text's bytes are copied in.
    memcpy(messagePayload(reply.get()), text.data(), text.size());
    connections_.sendMessage(connectionId, std::move(reply));
}

}  // namespace kestrun
