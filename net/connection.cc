#include "net/connection.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "core/log.h"
#include "core/property_store.h"
#include "core/settings.h"
#include "net/connection_events.h"
#include "net/connection_list.h"

namespace kestrun {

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

RepeatSource clientSource(const sockaddr_storage& peer, bool reverse, uint16_t connectionId) {
    if (reverse) return connectionSource(connectionId);
    return peerSource(reinterpret_cast<const sockaddr*>(&peer));
}

uint64_t clientKey(RepeatSource client) {
    // IPv4 addresses lie below 2^32 and IPv6 prefixes at 2^63 and above.
    if (client.kind == RepeatSource::Kind::kConnection) return uint64_t{1} << 62 | client.value;
    return client.value;
}

Connection::Connection(ConnectionList& list, uint16_t connectionId, Transport* transport,
                       const sockaddr_storage& peer)
    : id(connectionId),
      peerAddress(peer),
      client(clientSource(peer, transport != nullptr && transport->reverse(), connectionId)),
      clientKey(kestrun::clientKey(client)),
      keepAlive(std::make_shared<KeepAlive>()),
      list_(list),
      dispatch_(list.dispatchTable()),
      transport_(transport),
      writesWithoutWaiting_(transport != nullptr && transport->writesWithoutWaiting()),
      writer_(getIntProperty("CompressionLimit", 384)),
      budget_(list.queueBudget()),
      share_(budget_, connectionId,
             [keepAlive = keepAlive.get()](const char* reason) { keepAlive->askRemoval(reason); }) {
    keepAlive->refresh();
    writer_.setProgressClock(share_.progressClock());
    share_.setWake([this] { wakeForRoom(); });
}

Connection::~Connection() = default;

int Connection::startThreads() {
    int failed = 0;
    auto note = [&failed](int r) {
        if (failed == 0 && r < 0) failed = r;
    };
    note(txThread_.start(threadName("tx%u", id).c_str(), [this] { connectionTransmitThread(); }));
    note(rxThread_.start(threadName("rx%u", id).c_str(), [this] { connectionReceiveThread(); }));
    note(dispatchThread_.start(threadName("msgRx%u", id).c_str(),
                               [this] { messageDispatchThread(); }));
    note(pingThread_.start(inheritedName().c_str(), [this] { pingSenderThread(); }));
    // The watchdog holds the shared block, never the object: it may still be
    // waking up after the object is gone.
    ConnectionEvents* events = &list_.events();
    uint16_t connectionId = id;
    std::shared_ptr<KeepAlive> shared = keepAlive;
    int watchdog = list_.detachedThreads().start(
        [events, connectionId, shared] { pingWatchdogThread(*events, connectionId, shared); });
    note(watchdog < 0 ? watchdog : 0);
    // The client notices at once; the caller has the rest removed.
    if (failed != 0) transport_->shutdown();
    return failed;
}

void Connection::stopThreads() {
    closing.store(true);
    leaving.store(true);
    keepAlive->stop();
    // A record that never had a transport never ran its threads.
    if (transport_) transport_->shutdown();
    // Every thread is woken now, so that they end side by side; they are
    // joined in their order below. The transmit thread ends on closing;
    // nothing could be written through the shut stream anyway.
    wakeReceiver();
    {
        MutexLock l(&rxMu_);
        rxStop_ = true;
    }
    rxReady_.signal();
    {
        MutexLock l(&txMu_);
        txChanged_.signalAll();
    }
    rxThread_.join();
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

bool Connection::queueTransmit(MessagePtr& m, Overflow overflow) {
    if (!share_.reserve(messageSize(m.get()), overflow)) return false;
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
        logDebug("tx:t=%d,a=%u,s=%u", m->type, m->deviceAddress.get(), m->payloadLength.get());
    }
    const size_t size = messageSize(m.get());
    // The turn is all that keeps the record alive: once it is given back
    // below, only what is copied here may be used.
    HeapTrim& heapTrim = list_.heapTrim();
    iovec rest = {};
    WriteResult r = writer_.writeMessageNow(*transport_, m.get(), &rest);
    MessagePtr written;  // released after the unlock
    {
        MutexLock l(&txMu_);
        if (r == WriteResult::kPartial) {
            // Counted against the bound until the transmit thread has written it.
            share_.hold(size);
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
        heapTrim.messagesFreed(size);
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
    share_.releaseAll();
    size_t receivedBytes;
    {
        MutexLock l(&rxMu_);
        received.swap(rxMessages_);
        receivedBytes = rxBytes_;
        rxBytes_ = 0;
    }
    share_.releaseReceived(receivedBytes);
}

bool Connection::dispatchFull() const {
    return rxBytes_ >= budget_.bounds().dispatch;
}

bool Connection::waitForDispatchRoom() {
    MutexLock l(&rxMu_);
    // A client condemned for not reading would get no answer: nothing more is
    // read from it until its removal. Registered with the share before the
    // last look, so that a shrinking total wakes it.
    // Once the transmit thread has ended nothing drains: reading on finds
    // the stream it shut.
    waitForRoomLocked([this]() REQUIRES(rxMu_) {
        return dispatchFull() || share_.condemned() || requestsStopped.load() || share_.overShare();
    });
    return !closing.load();
}

template <typename Blocked>
void Connection::waitForRoomLocked(Blocked blocked) {
    bool registered = false;
    while (!closing.load() && !txEnded.load() && blocked()) {
        if (!registered) {
            share_.beginWait();
            registered = true;
            continue;
        }
        rxWaiting_ = true;
        rxRoom_.wait(&rxMu_);
    }
    rxWaiting_ = false;
    if (registered) share_.endWait();
}

bool Connection::takeBody(size_t bytes) {
    MutexLock l(&rxMu_);
    waitForRoomLocked([this, bytes] { return !share_.mayReceive(bytes); });
    if (closing.load() || txEnded.load()) return false;
    share_.takeReceived(bytes);
    return true;
}

void Connection::wakeForRoom() {
    MutexLock l(&rxMu_);
    rxRoom_.signal();
    rxReady_.signal();
}

void Connection::stopRequests() {
    requestsStopped.store(true);
    // Every connection goes now: its pings and its silence no longer matter,
    // and its ping sender and watchdog end here, all connections' at once,
    // rather than one after another as each removal comes to it. The same
    // for the dispatch thread, which handles nothing more.
    keepAlive->stop();
    {
        MutexLock l(&rxMu_);
        rxStop_ = true;
    }
    rxReady_.signal();
    wakeReceiver();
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

}  // namespace kestrun
