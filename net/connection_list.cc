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

namespace {

bool holdsPlace(const Connection& c) {
    return c.client.kind == RepeatSource::Kind::kPeer && !c.leaving.load();
}

// A leaver that still holds its socket: no place, but a descriptor.
bool holdsDescriptorOnly(const Connection& c) {
    return c.client.kind == RepeatSource::Kind::kPeer && c.leaving.load() && c.holdsDescriptor();
}

// Whether an address holding held may give a place to a newcomer from an
// address holding own: every host gets one, and beyond that only an address
// with two more gives one up (one more would only trade places).
bool mayGiveWay(size_t held, size_t own) {
    return own == 0 || held >= own + 2;
}

}  // namespace

ConnectionList::Place ConnectionList::placeFor(uint64_t key) {
    size_t taken = 0;
    for (const std::unique_ptr<Connection>& c : connections_) {
        if (holdsPlace(*c) || holdsDescriptorOnly(*c)) ++taken;
    }
    if (taken < connectionLimit_) return Place::kFree;
    std::unordered_map<uint64_t, size_t> held;
    for (const std::unique_ptr<Connection>& c : connections_) {
        if (holdsPlace(*c)) ++held[c->clientKey];
    }
    const size_t own = held[key];
    for (const auto& [k, n] : held) {
        if (k != key && n != 0 && mayGiveWay(n, own)) return Place::kGiveWay;
    }
    return Place::kRefused;
}

Connection* ConnectionList::victimFor(const Connection& newcomer,
                                      const std::vector<uint16_t>& bound) {
    size_t taken = 0;
    std::unordered_map<uint64_t, size_t> held;
    for (const std::unique_ptr<Connection>& c : connections_) {
        if (holdsPlace(*c)) {
            ++taken;
            ++held[c->clientKey];
        } else if (holdsDescriptorOnly(*c)) {
            ++taken;
        }
    }
    if (taken <= connectionLimit_ || !holdsPlace(newcomer)) return nullptr;
    const size_t own = held[newcomer.clientKey] - 1;
    auto holdsDevice = [&bound](uint16_t id) {
        return std::find(bound.begin(), bound.end(), id) != bound.end();
    };
    // Connections without a bound device first; among them the addresses
    // holding the most, and there the one heard from least lately. The list
    // is walked newest first, so the newest of equals goes.
    for (const bool withDevice : {false, true}) {
        Connection* best = nullptr;
        size_t bestHeld = 0;
        timespec bestHeard = {};
        for (auto it = connections_.rbegin(); it != connections_.rend(); ++it) {
            Connection& c = **it;
            if (&c == &newcomer || !holdsPlace(c)) continue;
            const size_t n = held[c.clientKey];
            if (c.clientKey == newcomer.clientKey || !mayGiveWay(n, own)) continue;
            if (holdsDevice(c.id) != withDevice || n < bestHeld) continue;
            timespec heard;
            {
                MutexLock l(&c.keepAlive->mu);
                heard = c.keepAlive->lastReceive;
            }
            const bool earlier =
                heard.tv_sec < bestHeard.tv_sec ||
                (heard.tv_sec == bestHeard.tv_sec && heard.tv_nsec < bestHeard.tv_nsec);
            if (best == nullptr || n > bestHeld || earlier) {
                best = &c;
                bestHeld = n;
                bestHeard = heard;
            }
        }
        if (best != nullptr) return best;
    }
    return nullptr;
}

void ConnectionList::logRefusal(const sockaddr_storage& peer) {
    unsigned notLogged = 0;
    {
        MutexLock l(&mu_);
        if (!refusals_.admit(std::chrono::steady_clock::now(), &notLogged)) return;
    }
    char peerText[256];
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
}

void ConnectionList::makeRoomFor(const Connection& newcomer) {
    // Only when the places are all taken; the bindings are read first, as
    // their lock comes before the list's. A binding made meanwhile is seen
    // by the next choice.
    {
        MutexLock l(&mu_);
        if (placeFor(newcomer.clientKey) == Place::kFree) return;
    }
    std::vector<uint16_t> bound;
    events_.connectionsHoldingBindings(&bound);
    bool logIt = false;
    unsigned notLogged = 0;
    uint16_t victimId = 0;
    sockaddr_storage victimPeer = {};
    {
        MutexLock l(&mu_);
        Connection* victim = victimFor(newcomer, bound);
        if (victim == nullptr) return;
        // Its place is free from here on; it goes the ordinary way, on the
        // DeviceManager thread, as soon as its watchdog asks. Without a
        // device, nothing is left to tell it: its descriptor goes back now.
        victim->leaving.store(true);
        victim->keepAlive->askRemoval("gave way to another address");
        if (victim->holdsDescriptor() &&
            std::find(bound.begin(), bound.end(), victim->id) == bound.end()) {
            victim->transport().closeEarly();
        }
        victimId = victim->id;
        victimPeer = victim->peerAddress;
        logIt = givenWay_.admit(std::chrono::steady_clock::now(), &notLogged);
    }
    if (!logIt) return;
    char peerText[256];
    char victimText[256];
    if (notLogged == 0) {
        logWarning(
            "Warning, connection %u from %s gives way to a client from %s: every place is "
            "taken and its address holds the most",
            victimId, peerTextOf(victimPeer, victimText),
            peerTextOf(newcomer.peerAddress, peerText));
    } else {
        logWarning(
            "Warning, connection %u from %s gives way to a client from %s: every place is "
            "taken and its address holds the most (%u more since the last report)",
            victimId, peerTextOf(victimPeer, victimText),
            peerTextOf(newcomer.peerAddress, peerText), notLogged);
    }
}

bool ConnectionList::mayAdmit(const sockaddr_storage& peer) {
    Place place;
    {
        MutexLock l(&mu_);
        place = placeFor(addressKeyOf(peer));
    }
    if (place != Place::kRefused) return true;
    logRefusal(peer);
    return false;
}

bool ConnectionList::holdsBinding(uint16_t connectionId) {
    std::vector<uint16_t> bound;
    events_.connectionsHoldingBindings(&bound);
    return std::find(bound.begin(), bound.end(), connectionId) != bound.end();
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
    const bool takesPlace = !transport->reverse();
    // A TLS client was let in at accept, and may find the places taken by
    // the end of its handshake: refused before anything is built for it.
    if (takesPlace && !mayAdmit(peer)) return 0;
    auto c = std::make_unique<Connection>(*this, nextConnectionId(), transport, peer);
    readUuid(c->uuid);
    findInterfaceName(*transport, c->interfaceName);

    char peerText[256];
    const char* shown =
        sockaddrToText(reinterpret_cast<const sockaddr*>(&peer), peerText, sizeof peerText);
    if (shown == nullptr) peerText[0] = '\0';
    char description[1024];
    transport->describe(description, sizeof description);

    const uint16_t id = c->id;
    int started = 0;
    {
        MutexLock l(&addMu_);
        if (closed_) {
            // Shutdown began while this one was being set up.
            (void)c->releaseTransport();
            return 0;
        }
        // Additions are one at a time from here: the place is taken by the
        // listing itself, under the list's lock, so no other addition can
        // count it free.
        Connection* added = nullptr;
        {
            MutexLock list(&mu_);
            if (takesPlace && placeFor(c->clientKey) == Place::kRefused) {
                // The caller drops the transport.
                (void)c->releaseTransport();
            } else {
                added = c.get();
                connections_.push_back(std::move(c));
                open_[id].store(true, std::memory_order_release);
            }
        }
        if (added == nullptr) {
            logRefusal(peer);
            return 0;
        }
        logInfo("%s connected as connection %u %s", peerText, id, description);
        // Its warnings count against its client from the first.
        attributeConnection(id, added->client);
        if (auto command = getStringProperty("onClientConnect")) {
            startClientConnectScript(detached_.scripts(), added->clientKey, peerText, id, *command);
        }
        // Only this thread and a removal (which first takes addMu_) touch the
        // threads, so they are started outside the list's lock.
        started = added->startThreads();
        if (started == 0) {
            // Served: only now may another connection give way to it.
            if (takesPlace) makeRoomFor(*added);
        } else {
            // Its place goes back at once; nobody gave way to it.
            added->leaving.store(true);
        }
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
    // Before the id is free again: a connection given it next keeps the
    // attribution it is given.
    forgetConnection(connectionId);
    release(record).reset();
    // What a client made the server hold (up to its queues' bounds) goes back
    // to the system, not to the heap's free lists: a small machine is not left
    // holding a burst's high mark. At most once a tick under churn, and at
    // once when the last connection went (no tick follows then). Not at
    // shutdown (closeConnectionList).
    heapTrim_.connectionRemoved(count() == 0);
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
