#include "net/connection_list.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/log.h"
#include "core/property_store.h"
#include "core/text.h"
#include "net/client_events.h"
#include "net/peer_identity.h"

namespace kestrun {

ConnectionList::~ConnectionList() {
    std::vector<std::unique_ptr<Connection>> left;
    {
        MutexLock l(&mu_);
        left.swap(connections_);
    }
    for (std::unique_ptr<Connection>& c : left) {
        c->gateScripts->end();
        c->stopThreads();
        c->dropQueuedMessages();
    }
}

size_t ConnectionList::connectionLimitFromDescriptors() {
    // Device handles (one a device), the listeners, up to the handshakes in
    // progress, the configuration and sysfs files, the pipes of scripts.
    constexpr rlim_t kReserved = 256;
    // Ids are 16 bits, shared with the bindings.
    constexpr size_t kMost = 32768;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur >= kMost + kReserved) {
        return kMost;
    }
    // A small limit keeps half for the rest.
    const rlim_t reserve = std::min(kReserved, limit.rlim_cur / 2);
    return static_cast<size_t>(limit.rlim_cur - reserve);
}

namespace {

const char* peerTextOf(const sockaddr_storage& peer, char (&buf)[256]) {
    const char* text = sockaddrToText(reinterpret_cast<const sockaddr*>(&peer), buf, sizeof buf);
    return text != nullptr ? text : "";
}

// The key an accepted client's connection will have (Connection::clientKey).
uint64_t addressKeyOf(const sockaddr_storage& peer) {
    return clientKey(peerSource(reinterpret_cast<const sockaddr*>(&peer)));
}

}  // namespace

ConnectionList::Place ConnectionList::placeFor(uint64_t key, Connection** victim) {
    *victim = nullptr;
    auto holds = [](const Connection& c) {
        return c.client.kind == RepeatSource::Kind::kPeer && !c.leaving.load();
    };
    size_t taken = 0;
    for (const std::unique_ptr<Connection>& c : connections_) {
        if (holds(*c)) ++taken;
    }
    if (taken < connectionLimit_) return Place::kFree;
    std::unordered_map<uint64_t, size_t> held;
    for (const std::unique_ptr<Connection>& c : connections_) {
        if (holds(*c)) ++held[c->clientKey];
    }
    const size_t own = held[key];
    uint64_t mostKey = key;
    size_t most = own;
    for (const auto& [k, n] : held) {
        if (n > most) {
            most = n;
            mostKey = k;
        }
    }
    // One more would only trade places.
    if (most <= own + 1) return Place::kRefused;
    for (auto it = connections_.rbegin(); it != connections_.rend(); ++it) {
        if (holds(**it) && (*it)->clientKey == mostKey) {
            *victim = it->get();
            break;
        }
    }
    return Place::kGiveWay;
}

bool ConnectionList::takePlace(const sockaddr_storage& peer, uint64_t key, bool makeRoom) {
    const auto now = std::chrono::steady_clock::now();
    Place place = Place::kFree;
    bool logIt = false;
    unsigned notLogged = 0;
    uint16_t victimId = 0;
    sockaddr_storage victimPeer = {};
    {
        MutexLock l(&mu_);
        Connection* victim = nullptr;
        place = placeFor(key, &victim);
        if (place == Place::kRefused) {
            logIt = refusals_.admit(now, &notLogged);
        } else if (place == Place::kGiveWay && makeRoom) {
            // Its place is free from here on; it goes the ordinary way, on
            // the DeviceManager thread, as soon as its watchdog asks.
            victim->leaving.store(true);
            victim->keepAlive->askRemoval("gave way to another address");
            victimId = victim->id;
            victimPeer = victim->peerAddress;
            logIt = givenWay_.admit(now, &notLogged);
        }
    }
    if (!logIt) return place != Place::kRefused;
    char peerText[256];
    if (place == Place::kRefused) {
        if (notLogged == 0) {
            logWarning(
                "Warning, refusing a client from %s: %zu connections, as many as the descriptor "
                "limit allows",
                peerTextOf(peer, peerText), connectionLimit_);
        } else {
            logWarning(
                "Warning, refusing a client from %s: %zu connections, as many as the descriptor "
                "limit allows (%u more refused since the last report)",
                peerTextOf(peer, peerText), connectionLimit_, notLogged);
        }
        return false;
    }
    char victimText[256];
    if (notLogged == 0) {
        logWarning(
            "Warning, connection %u from %s gives way to a client from %s: every place is "
            "taken and its address holds the most",
            victimId, peerTextOf(victimPeer, victimText), peerTextOf(peer, peerText));
    } else {
        logWarning(
            "Warning, connection %u from %s gives way to a client from %s: every place is "
            "taken and its address holds the most (%u more since the last report)",
            victimId, peerTextOf(victimPeer, victimText), peerTextOf(peer, peerText), notLogged);
    }
    return true;
}

bool ConnectionList::mayAdmit(const sockaddr_storage& peer) {
    return takePlace(peer, addressKeyOf(peer), false);
}

void ConnectionList::logQueueBounds() const {
    const QueueBounds& b = budget_.bounds();
    logInfo("Queued messages are held to %zu MiB for all connections, %zu MiB to send to one",
            b.total >> 20, b.transmit >> 20);
}

size_t ConnectionList::count() {
    MutexLock l(&mu_);
    return connections_.size();
}

bool ConnectionList::firstConnectionId(uint16_t* id) {
    MutexLock l(&mu_);
    if (connections_.empty()) return false;
    *id = connections_.front()->id;
    return true;
}

bool ConnectionList::idInUse(uint16_t id) {
    if (withConnection(id, [](Connection&) {})) return true;
    return events_.bindingIdInUse(id);
}

uint16_t ConnectionList::nextConnectionId() {
    uint16_t id = 0;
    for (int tries = 0; tries < 65535; ++tries) {
        {
            MutexLock l(&idMu_);
            if (++idCounter_ == 0) ++idCounter_;
            id = idCounter_;
        }
        if (!idInUse(id)) break;
    }
    return id;
}

Connection& ConnectionList::adopt(std::unique_ptr<Connection> connection) {
    Connection& c = *connection;
    MutexLock l(&mu_);
    connections_.push_back(std::move(connection));
    open_[c.id].store(true, std::memory_order_release);
    return c;
}

std::unique_ptr<Connection> ConnectionList::release(const Connection* connection) {
    MutexLock l(&mu_);
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
        if (it->get() != connection) continue;
        std::unique_ptr<Connection> taken = std::move(*it);
        connections_.erase(it);
        open_[taken->id].store(false, std::memory_order_release);
        return taken;
    }
    return nullptr;
}

int ConnectionList::addConnection(Transport* transport, const sockaddr_storage& peer) {
    {
        MutexLock l(&addMu_);
        if (closed_) return 0;
    }
    // A TLS client was let in at accept, and may find the places taken by
    // the end of its handshake.
    if (!transport->reverse() && !takePlace(peer, addressKeyOf(peer), true)) return 0;
    auto c = std::make_unique<Connection>(*this, nextConnectionId(), transport, peer);
    readUuid(c->uuid);
    findInterfaceName(*transport, c->interfaceName);

    char peerText[256];
    const char* shown =
        sockaddrToText(reinterpret_cast<const sockaddr*>(&peer), peerText, sizeof peerText);
    if (shown == nullptr) peerText[0] = '\0';
    char description[1024];
    transport->describe(description, sizeof description);
    logInfo("%s connected as connection %u %s", peerText, c->id, description);

    const uint16_t id = c->id;
    int started = 0;
    {
        MutexLock l(&addMu_);
        if (closed_) {
            // Shutdown began while this one was being set up.
            (void)c->releaseTransport();
            return 0;
        }
        // Its warnings count against its client from the first.
        attributeConnection(id, c->client);
        if (auto command = getStringProperty("onClientConnect")) {
            startClientConnectScript(detached_.scripts(), c->clientKey, peerText, id, *command);
        }
        // Only this thread and a removal (which first takes addMu_) touch the
        // threads, so they are started outside the list's lock.
        started = adopt(std::move(c)).startThreads();
    }
    if (started != 0) {
        // Without all its threads nothing would ever remove it (the watchdog
        // may be the one missing), and its client would wait for replies that
        // never come: it goes now, the ordinary way, after its addition has
        // let go of addMu_.
        logRepeatedWarning(
            0, "Warning, removing connection %u: a thread could not be started (%d, %s)", id,
            -started, strerror(-started));
        if (events_.postConnectionRemoval(id, "threads not started") != 1) {
            removeConnection(id, "threads not started");
        }
    }
    return 1;
}

void ConnectionList::closeConnectionList() {
    heapTrim_.stopTrimming();
    {
        MutexLock l(&addMu_);
        if (closed_) return;
        closed_ = true;
    }
    MutexLock l(&mu_);
    for (const std::unique_ptr<Connection>& c : connections_) c->stopRequests();
}

void ConnectionList::removeAllConnections() {
    closeConnectionList();
    for (;;) {
        uint16_t id = 0;
        if (!firstConnectionId(&id)) break;
        if (events_.postConnectionRemoval(id, "server shutdown") != 1) {
            // No DeviceManager thread to run it on (a failed start-up).
            removeConnection(id, "server shutdown");
        }
    }
}

void ConnectionList::removeConnection(uint16_t connectionId, const char* reason) {
    // An addition in progress finishes starting its threads first.
    { MutexLock l(&addMu_); }

    std::optional<std::string> disconnectCommand = getStringProperty("onClientDisconnect");
    char clientId[64] = {};
    char peerText[256] = {};
    std::shared_ptr<GateScripts> gates;
    uint64_t client = 0;
    bool found = withConnection(connectionId, [&](Connection& c) {
        gates = c.gateScripts;
        client = c.clientKey;
        {
            MutexLock identity(&c.identityMu);
            memcpy(clientId, c.clientId, sizeof clientId);
        }
        if (sockaddrToText(reinterpret_cast<const sockaddr*>(&c.peerAddress), peerText,
                           sizeof peerText) == nullptr) {
            peerText[0] = '\0';
        }
    });
    // Gone already: a removal that was asked for twice (the watchdog's and
    // the shutdown's), which the first one logged.
    if (!found) return;

    // The client's gates have nobody left to answer, and the dispatch thread
    // that waits for one is joined below: the scripts end now, so that no
    // removal, bind or shutdown queued behind this one waits for them.
    gates->end();
    events_.connectionRemovalBegins(connectionId);

    // The record stays valid until this function frees it: removals run
    // one at a time on the DeviceManager thread.
    Connection* record = nullptr;
    withConnection(connectionId, [&](Connection& c) { record = &c; });
    // As the record's closing flag: nothing is built for it any more.
    open_[connectionId].store(false, std::memory_order_release);
    record->stopThreads();

    withConnection(connectionId, [&](Connection& c) {
        c.acceptsMessages = false;
        MutexLock identity(&c.identityMu);
        c.devicePasswords.close();
    });
    record->dropQueuedMessages();

    logInfo("Connection %u successfully removed (reason:%s)", connectionId, reason);
    if (disconnectCommand) {
        startClientDisconnectScript(detached_.scripts(), client, connectionId, reason,
                                    *disconnectCommand, clientId, peerText);
    }

    record->transport().close();
    release(record).reset();
    forgetConnection(connectionId);
    // What a client made the server hold (up to its queues' bounds) goes back
    // to the system, not to the heap's free lists: a small machine is not left
    // holding a burst's high mark. Not at shutdown (closeConnectionList).
    heapTrim_.trimHeap();
}

void ConnectionList::getConnectionClientId(uint16_t connectionId, char out[64]) {
    withConnection(connectionId, [out](Connection& c) {
        MutexLock identity(&c.identityMu);
        memcpy(out, c.clientId, 64);
    });
}

bool ConnectionList::takeDevicePassword(uint16_t connectionId, uint32_t deviceAddress,
                                        char out[128]) {
    bool taken = false;
    withConnection(connectionId, [&](Connection& c) {
        MutexLock identity(&c.identityMu);
        taken = c.devicePasswords.take(deviceAddress, out);
    });
    return taken;
}

void ConnectionList::sendMessage(uint16_t connectionId, MessagePtr message) {
    Connection::Offer offer = Connection::Offer::kRefused;
    Connection* writer = nullptr;
    withConnection(connectionId, [&](Connection& c) {
        if (!c.acceptsMessages) return;
        offer = c.offerTransmit(message);
        writer = &c;
    });
    // Refused: released here, outside the list's lock.
    if (offer == Connection::Offer::kWriteNow) writer->writeNow(std::move(message));
}

namespace {

bool hubAware(Connection& c) {
    MutexLock identity(&c.identityMu);
    const uint8_t* v = c.clientVersion;
    return v[0] > 5 || (v[0] == 5 && v[1] > 5) || (v[0] == 5 && v[1] == 5 && v[2] > 7);
}

}  // namespace

void ConnectionList::broadcastTo(const MessagePtr& message, bool hubAwareOnly) {
    std::vector<uint16_t> ids;
    {
        MutexLock l(&mu_);
        for (const std::unique_ptr<Connection>& c : connections_) {
            if (!hubAwareOnly || hubAware(*c)) ids.push_back(c->id);
        }
    }
    for (uint16_t id : ids) sendMessage(id, MessagePtr(copyMessage(message.get())));
}

void ConnectionList::broadcastMessage(MessagePtr message) {
    broadcastTo(message, false);
}
void ConnectionList::broadcastToHubAwareClients(MessagePtr message) {
    broadcastTo(message, true);
}

}  // namespace kestrun
