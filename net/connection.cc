#include "net/connection.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <malloc.h>
#include <netinet/in.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/property_store.h"
#include "core/settings.h"
#include "core/sysroot.h"
#include "core/text.h"
#include "net/client_events.h"
#include "net/connection_events.h"

namespace kestrun {

namespace {

Queue<Connection> gConnections;

std::atomic<size_t> gFreedSinceTrim{0};

// Before main, so before any thread has a heap of its own: a thread created
// later would keep allocating from the heap it was given.
[[maybe_unused]] const bool gOneHeap = mallopt(M_ARENA_MAX, 1) == 1;

Mutex gIdMu;
uint16_t gIdCounter GUARDED_BY(gIdMu) = 0;

// Serialises an addition's append and thread start against closeConnectionList
// and against a removal of the same record. Taken before the list's lock.
Mutex gAddMu;
bool gListClosed GUARDED_BY(gAddMu) = false;

bool idInUse(uint16_t id) {
    if (withConnection(id, [](Connection&) {})) return true;
    return connectionEvents().bindingIdInUse(id);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void readUuid(uint8_t uuid[16]) {
    std::string path = sysPath("/proc/sys/kernel/random/uuid");
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        logError("Error opening uuid generator");
        return;
    }
    char text[36];
    ssize_t n = read(fd, text, sizeof text);
    close(fd);
    if (n != static_cast<ssize_t>(sizeof text)) {
        logError("Error obtaining generated uuid");
        return;
    }
    size_t out = 0;
    for (size_t i = 0; i + 1 < sizeof text && out < 16; ++i) {
        if (text[i] == '-') continue;
        int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
        if (hi < 0 || lo < 0) break;
        uuid[out++] = static_cast<uint8_t>(hi << 4 | lo);
        ++i;
    }
}

bool sameAddress(const sockaddr* local, const sockaddr* entry) {
    if (local->sa_family == AF_INET6) {
        auto* l6 = reinterpret_cast<const sockaddr_in6*>(local);
        if (IN6_IS_ADDR_V4MAPPED(&l6->sin6_addr)) {
            if (entry->sa_family != AF_INET) return false;
            auto* e4 = reinterpret_cast<const sockaddr_in*>(entry);
            return memcmp(&l6->sin6_addr.s6_addr[12], &e4->sin_addr, 4) == 0;
        }
        if (entry->sa_family != AF_INET6) return false;
        auto* e6 = reinterpret_cast<const sockaddr_in6*>(entry);
        return memcmp(&l6->sin6_addr, &e6->sin6_addr, 16) == 0;
    }
    if (local->sa_family == AF_INET && entry->sa_family == AF_INET) {
        return memcmp(&reinterpret_cast<const sockaddr_in*>(local)->sin_addr,
                      &reinterpret_cast<const sockaddr_in*>(entry)->sin_addr, 4) == 0;
    }
    return false;
}

void findInterfaceName(Transport& t, char name[256]) {
    sockaddr_storage local = {};
    socklen_t len = sizeof local;
    if (int r = t.getSockName(reinterpret_cast<sockaddr*>(&local), &len); r != 0) {
        int err = -r;
        logWarning("Error %d running getsockname to find interface, %s", err, strerror(err));
        return;
    }
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        int err = errno;
        logWarning("Error %d running getifaddrs to find interface, %s", err, strerror(err));
        return;
    }
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_name == nullptr) continue;
        if (!sameAddress(reinterpret_cast<sockaddr*>(&local), i->ifa_addr)) continue;
        snprintf(name, 256, "%s", i->ifa_name);
        break;
    }
    freeifaddrs(list);
}

}  // namespace

Queue<Connection>& connectionList() {
    return gConnections;
}

namespace {

std::string threadName(const char* format, unsigned id) {
    char name[16];
    snprintf(name, sizeof name, format, id);
    return name;
}

// The ping sender has no name of its own: it keeps its creator's.
std::string inheritedName() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

}  // namespace

uint16_t nextConnectionId() {
    uint16_t id = 0;
    for (int tries = 0; tries < 65535; ++tries) {
        {
            MutexLock l(&gIdMu);
            if (++gIdCounter == 0) ++gIdCounter;
            id = gIdCounter;
        }
        if (!idInUse(id)) break;
    }
    return id;
}

Connection::Connection(uint16_t connectionId, Transport* transport, const sockaddr_storage& peer)
    : id(connectionId),
      peerAddress(peer),
      keepAlive(std::make_shared<KeepAlive>()),
      transport_(transport),
      writesWithoutWaiting_(transport != nullptr && transport->writesWithoutWaiting()),
      writer_(getIntProperty("CompressionLimit", 384)) {
    keepAlive->refresh();
}

Connection::~Connection() = default;

void Connection::startThreads() {
    int failed = 0;
    failed |=
        txThread_.start(threadName("tx%u", id).c_str(), [this] { connectionTransmitThread(); });
    failed |=
        rxThread_.start(threadName("rx%u", id).c_str(), [this] { connectionReceiveThread(); });
    failed |= dispatchThread_.start(threadName("msgRx%u", id).c_str(),
                                    [this] { messageDispatchThread(); });
    failed |= pingThread_.start(inheritedName().c_str(), [this] { pingSenderThread(); });
    if (failed != 0) transport_->shutdown();
    // The watchdog holds the shared block, never the object: it may still be
    // waking up after the object is gone.
    uint16_t connectionId = id;
    std::shared_ptr<KeepAlive> shared = keepAlive;
    (void)startDetached([connectionId, shared] { pingWatchdogThread(connectionId, shared); });
}

void Connection::stopThreads() {
    closing.store(true);
    keepAlive->stop.set();
    transport_->shutdown();
    wakeReceiver();
    rxThread_.join();
    {
        MutexLock l(&rxMu_);
        rxStop_ = true;
    }
    rxReady_.signal();
    dispatchThread_.join();
    pingThread_.join();
    {
        // A sender writing without waiting holds the turn for one
        // non-blocking write at most; the record must outlive it.
        MutexLock l(&txMu_);
        txStop_ = true;
        txChanged_.signalAll();
        while (txTurnTaken_) txChanged_.wait(&txMu_);
    }
    txThread_.join();
}

bool Connection::queueTransmit(MessagePtr& m) {
    const size_t size = messageSize(m.get());
    if (txOverflow_.load()) return false;
    size_t queued = txBytes_.load();
    do {
        if (queued != 0 && queued + size > kTransmitQueueBytes) {
            if (!txOverflow_.exchange(true)) {
                logWarning("Warning, connection %u does not read: %zu bytes wait to be sent", id,
                           queued);
                keepAlive->removalReason.store("transmit queue full");
            }
            return false;
        }
    } while (!txBytes_.compare_exchange_weak(queued, queued + size));
    bool wake;
    {
        MutexLock l(&txMu_);
        txMessages_.push_back(std::move(m));
        // The transmit thread waits only while the queue is empty, or while a
        // sender holds the turn (which wakes it when it gives the turn back).
        wake = txMessages_.size() == 1 && !txTurnTaken_;
    }
    // After the unlock, so that it wakes to a free lock; the record outlives
    // the call (see the list's lock above).
    if (wake) txChanged_.signalAll();
    return true;
}

Connection::Offer Connection::offerTransmit(MessagePtr& m) {
    // Large messages are left to the transmit thread: framing them (LZ4)
    // would hold up the sender, often a device's reaper.
    constexpr size_t kWriteNowBytes = size_t{256} << 10;
    if (writesWithoutWaiting_ && messageSize(m.get()) <= kWriteNowBytes && !closing.load()) {
        MutexLock l(&txMu_);
        if (!txTurnTaken_ && !txStop_ && txMessages_.empty() && !txTail_ &&
            txFailure_ == WriteResult::kWritten) {
            txTurnTaken_ = true;
            return Offer::kWriteNow;
        }
    }
    return queueTransmit(m) ? Offer::kQueued : Offer::kRefused;
}

void Connection::writeNow(MessagePtr m) {
    if (serverSettings().traceMsgs) {
        logDebug("tx:t=%d,a=%u,s=%u", m->type, m->deviceAddress, m->payloadLength);
    }
    const size_t size = messageSize(m.get());
    iovec rest = {};
    WriteResult r = writer_.writeMessageNow(*transport_, m.get(), &rest);
    MessagePtr written;  // released after the unlock
    {
        MutexLock l(&txMu_);
        if (r == WriteResult::kPartial) {
            // Counted against the bound until the transmit thread has written it.
            txBytes_.fetch_add(size);
            txTail_ = std::move(m);
            txTailRest_ = rest;
        } else {
            if (r != WriteResult::kWritten) txFailure_ = r;
            written = std::move(m);
        }
        txTurnTaken_ = false;
        // The transmit thread (tail, failure, or what was queued meanwhile),
        // or a removal waiting for the turn; under the lock, as the removal
        // may destroy the record as soon as it sees the turn free.
        if (txStop_ || txTail_ || txFailure_ != WriteResult::kWritten || !txMessages_.empty()) {
            txChanged_.signalAll();
        }
    }
    if (written) {
        written.reset();
        messagesFreed(size);
    }
}

bool Connection::waitForTransmitWork() {
    for (;;) {
        if (txStop_ || closing.load()) return false;
        if (!txTurnTaken_ &&
            (!txMessages_.empty() || txTail_ || txFailure_ != WriteResult::kWritten)) {
            return true;
        }
        txChanged_.wait(&txMu_);
    }
}

void Connection::giveBackWriteTurn() {
    MutexLock l(&txMu_);
    txTurnTaken_ = false;
    // Only a removal waits for the transmit thread's turn.
    if (txStop_) txChanged_.signalAll();
}

void messagesFreed(size_t bytes) {
    gFreedSinceTrim.fetch_add(bytes, std::memory_order_relaxed);
}

void trimHeapAfterBurst() {
    if (gFreedSinceTrim.load(std::memory_order_relaxed) < kTrimAfterBytes) return;
    if (gFreedSinceTrim.exchange(0, std::memory_order_relaxed) < kTrimAfterBytes) return;
    malloc_trim(0);
}

void Connection::dropQueuedMessages() {
    // Released outside the locks: a message's hook may take its storage's.
    MessageFifo received;
    MessageFifo unsent;
    MessagePtr tail;
    {
        MutexLock l(&txMu_);
        unsent.swap(txMessages_);
        tail = std::move(txTail_);
    }
    txBytes_.store(0);
    MutexLock l(&rxMu_);
    received.swap(rxMessages_);
    rxBytes_ = 0;
}

bool Connection::waitForDispatchRoom() {
    MutexLock l(&rxMu_);
    while (rxBytes_ >= kDispatchQueueBytes && !closing.load()) rxRoom_.wait(&rxMu_);
    return !closing.load();
}

void Connection::wakeReceiver() {
    MutexLock l(&rxMu_);
    rxRoom_.signal();
}

int DevicePasswords::set(uint32_t deviceAddress, const uint8_t* text, size_t length) {
    if (closed_) return 0;
    auto it = byAddress_.find(deviceAddress);
    if (it == byAddress_.end()) {
        if (byAddress_.size() >= kMaxCount) return 0;
        it = byAddress_.emplace(deviceAddress, std::array<char, 128>{}).first;
    }
    // As the client sent it up to its first NUL, zero-filled behind.
    std::array<char, 128>& stored = it->second;
    stored.fill('\0');
    size_t n = strnlen(reinterpret_cast<const char*>(text), length);
    memcpy(stored.data(), text, n < stored.size() - 1 ? n : stored.size() - 1);
    return 1;
}

bool DevicePasswords::take(uint32_t deviceAddress, char out[128]) {
    auto it = byAddress_.find(deviceAddress);
    if (it == byAddress_.end()) return false;
    memcpy(out, it->second.data(), it->second.size());
    byAddress_.erase(it);
    return true;
}

void DevicePasswords::close() {
    byAddress_.clear();
    closed_ = true;
}

int addConnection(Transport* transport, const sockaddr_storage& peer) {
    {
        MutexLock l(&gAddMu);
        if (gListClosed) return 0;
    }
    auto* c = new Connection(nextConnectionId(), transport, peer);
    readUuid(c->uuid);
    findInterfaceName(*transport, c->interfaceName);

    char peerText[256];
    const char* shown =
        sockaddrToText(reinterpret_cast<const sockaddr*>(&peer), peerText, sizeof peerText);
    if (shown == nullptr) peerText[0] = '\0';
    char description[1024];
    transport->describe(description, sizeof description);
    logInfo("%s connected as connection %u %s", peerText, c->id, description);

    MutexLock l(&gAddMu);
    if (gListClosed) {
        // Shutdown began while this one was being set up.
        (void)c->releaseTransport();
        delete c;
        return 0;
    }
    if (auto command = getStringProperty("onClientConnect")) {
        startClientConnectScript(peerText, c->id, *command);
    }
    gConnections.queuePush(c);
    // Only this thread and a removal (which first takes gAddMu) touch the
    // threads, so they are started outside the list's lock.
    c->startThreads();
    return 1;
}

void closeConnectionList() {
    MutexLock l(&gAddMu);
    gListClosed = true;
}

void reopenConnectionList() {
    MutexLock l(&gAddMu);
    gListClosed = false;
}

void removeAllConnections() {
    closeConnectionList();
    for (;;) {
        uint16_t id = 0;
        gConnections.queueForEach([](Connection*) { return true; },
                                  [&id](Connection* c) { id = c->id; }, true);
        if (id == 0) break;
        if (connectionEvents().postConnectionRemoval(id, "server shutdown") != 1) {
            // No DeviceManager thread to run it on (a failed start-up).
            removeConnection(id, "server shutdown");
        }
    }
}

void removeConnection(uint16_t connectionId, const char* reason) {
    // An addition in progress finishes starting its threads first.
    { MutexLock l(&gAddMu); }

    std::optional<std::string> disconnectCommand = getStringProperty("onClientDisconnect");
    char clientId[64] = {};
    char peerText[256] = {};
    bool found = withConnection(connectionId, [&](Connection& c) {
        memcpy(clientId, c.clientId, sizeof clientId);
        if (sockaddrToText(reinterpret_cast<const sockaddr*>(&c.peerAddress), peerText,
                           sizeof peerText) == nullptr) {
            peerText[0] = '\0';
        }
    });
    if (!found) {
        logInfo("Connection %u successfully removed (reason:%s)", connectionId, reason);
        return;
    }

    connectionEvents().connectionRemovalBegins(connectionId);

    // The record stays valid until this function frees it: removals run
    // one at a time on the DeviceManager thread.
    Connection* record = nullptr;
    withConnection(connectionId, [&](Connection& c) { record = &c; });
    record->stopThreads();

    withConnection(connectionId, [&](Connection& c) {
        c.acceptsMessages = false;
        c.devicePasswords.close();
    });
    record->dropQueuedMessages();

    logInfo("Connection %u successfully removed (reason:%s)", connectionId, reason);
    if (disconnectCommand) {
        startClientDisconnectScript(connectionId, reason, *disconnectCommand, clientId, peerText);
    }

    record->transport().close();
    gConnections.queueRemoveFirst([record](Connection* c) { return c == record; });
    delete record;
    // What a client made the server hold (up to its queues' bounds, in
    // several threads' arenas) goes back to the system, not to the heap's
    // free lists: a small machine is not left holding a burst's high mark.
    malloc_trim(0);
}

void getConnectionClientId(uint16_t connectionId, char out[64]) {
    withConnection(connectionId, [out](Connection& c) { memcpy(out, c.clientId, 64); });
}

bool takeDevicePassword(uint16_t connectionId, uint32_t deviceAddress, char out[128]) {
    bool taken = false;
    withConnection(connectionId,
                   [&](Connection& c) { taken = c.devicePasswords.take(deviceAddress, out); });
    return taken;
}

void sendMessage(uint16_t connectionId, MessagePtr message) {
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

bool hubAware(const Connection& c) {
    const uint8_t* v = c.clientVersion;
    return v[0] > 5 || (v[0] == 5 && v[1] > 5) || (v[0] == 5 && v[1] == 5 && v[2] > 7);
}

void broadcastTo(const MessagePtr& message, bool hubAwareOnly) {
    std::vector<uint16_t> ids;
    gConnections.queueForEach(
        [hubAwareOnly](Connection* c) { return !hubAwareOnly || hubAware(*c); },
        [&ids](Connection* c) { ids.push_back(c->id); });
    for (uint16_t id : ids) sendMessage(id, MessagePtr(copyMessage(message.get())));
}

}  // namespace

void broadcastMessage(MessagePtr message) {
    broadcastTo(message, false);
}
void broadcastToHubAwareClients(MessagePtr message) {
    broadcastTo(message, true);
}

}  // namespace kestrun
