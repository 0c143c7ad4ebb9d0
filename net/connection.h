// Connections: one object per connected client, the global connection list,
// and the operations through which every subsystem sends.
//
// A Connection owns its transport, its queues and its threads. Its own
// threads (transmit, receive, dispatch, ping sender) run on the object
// itself: removeConnection joins them before it destroys it. They check the
// atomic closing flag and use the transport and queues without the list's
// lock. The detached ping watchdog may outlive the object and so touches only
// the KeepAlive block it shares with it (a shared_ptr; nothing holds the
// Connection itself by shared_ptr).
//
// The list's lock is for everyone else: a record is found by id under it
// (withConnection), and it guards the identity fields and the flag that
// removal clears. Past it, a pointer to a record is kept only by those the
// removal waits for before it destroys the object: the record's own threads
// (joined), a sender that took the write turn (stopThreads waits until the
// turn is given back), and removeConnection itself, which alone frees a
// record and runs one removal at a time on the DeviceManager thread.
//
// Two short roads skip a hand-over each while no behaviour changes: the
// receive thread runs a request whose handler never waits itself when the
// dispatch thread is idle, and a sender writes its message itself when
// nothing is queued before it and the stream takes it without waiting. Both
// keep the order of what the client sent and of what it is sent.
//
// Both message queues are bounded in bytes. A client that does not read what
// it is sent fills its transmit queue; the message that would pass the bound is
// dropped, and the watchdog removes the connection, so no sender ever waits for
// it. The receive thread reads no further frame while the messages waiting for
// dispatch pass their bound: a client that sends faster than its requests are
// handled is held back by TCP, not by the server's memory.
//
// Lock order: bindings list, connection list, then a record's own locks (its
// queues, its receive budget, its keep-alive lock).
#pragma once

#include <sys/socket.h>
#include <time.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "core/mutex.h"
#include "core/queue.h"
#include "core/thread.h"
#include "net/detached_threads.h"
#include "net/frame.h"
#include "net/message.h"
#include "net/message_fifo.h"
#include "net/transport.h"

namespace kestrun {

// The bounds of a connection's two message queues, in bytes of messages. One
// largest frame always fits: a message is refused only when others wait.
constexpr size_t kTransmitQueueBytes = size_t{64} << 20;
constexpr size_t kDispatchQueueBytes = size_t{8} << 20;

// The passwords a client set for devices, by device address; used under the
// connection list's lock.
class DevicePasswords {
  public:
    // More than this many devices is not a client's honest need.
    static constexpr size_t kMaxCount = 4096;

    // 1 stored (replacing the device's earlier one); 0 when the list holds
    // kMaxCount other devices or the connection is being removed.
    [[nodiscard]] int set(uint32_t deviceAddress, const uint8_t* text, size_t length);
    // Takes the device's password out; false when it set none.
    bool take(uint32_t deviceAddress, char out[128]);
    // Forgets them all and refuses further ones.
    void close();
    void clear() { byAddress_.clear(); }

  private:
    std::map<uint32_t, std::array<char, 128>> byAddress_;
    bool closed_ = false;
};

// What the ping watchdog shares with its connection. The receive thread
// refreshes lastReceive only while pingOverdue is set, so the common case is
// one relaxed load per message and no lock.
struct KeepAlive {
    // Set when the removal begins; wakes the ping sender and the watchdog.
    StopEvent stop;
    std::atomic<bool> pingOverdue{false};
    // Set when the connection must go (a static text, the removal's reason);
    // the watchdog removes it at its next tick.
    std::atomic<const char*> removalReason{nullptr};
    Mutex mu;
    timespec lastReceive GUARDED_BY(mu) = {};  // CLOCK_MONOTONIC

    void refresh() EXCLUDES(mu);
    // Refreshes and clears the overdue flag, when it is set.
    void refreshIfOverdue() EXCLUDES(mu) {
        if (pingOverdue.load(std::memory_order_relaxed)) refreshOverdue();
    }

  private:
    void refreshOverdue() EXCLUDES(mu);
};

class Connection {
  public:
    // Takes ownership of transport; nothing is started yet.
    Connection(uint16_t id, Transport* transport, const sockaddr_storage& peer);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Starts tx, rx, dispatch and the ping sender, then the detached
    // watchdog. Threads that cannot be created are not reported; without all
    // of them the stream is shut so that the client notices and the watchdog
    // removes the rest.
    void startThreads();
    // The teardown after the connection's devices are unbound: set closing,
    // shut the stream, join rx, stop dispatch, join the ping sender, stop tx.
    // What is left in the queues stays there for the caller to release.
    void stopThreads();

    Transport& transport() { return *transport_; }
    // For an addition refused after its set-up: the caller keeps (and drops)
    // the transport.
    Transport* releaseTransport() { return transport_.release(); }

    // Identity, under the list's lock.
    const uint16_t id;
    uint8_t uuid[16] = {};
    sockaddr_storage peerAddress = {};  // zero-filled behind the address
    char clientId[64] = {};
    char clientHostname[64] = {};
    char interfaceName[256] = {};
    uint8_t clientVersion[3] = {};
    // Cleared by the removal (under the list's lock) so that no sender can
    // append any more.
    bool acceptsMessages = true;
    DevicePasswords devicePasswords;

    // Takes m into the transmit queue unless that would pass
    // kTransmitQueueBytes; then m stays the caller's and the connection is
    // marked for removal. Under the list's lock (while acceptsMessages is
    // set) or on the connection's own threads.
    [[nodiscard]] bool queueTransmit(MessagePtr& m);

    enum class Offer { kQueued, kRefused, kWriteNow };
    // As queueTransmit, except that when nothing waits to be sent and the
    // transport writes without waiting, the caller gets the write turn
    // (kWriteNow) and must call writeNow(m) once the list's lock is released:
    // a reply then leaves on the thread that made it, without a hand-over.
    // The turn keeps the record alive, since the removal waits for it. m is
    // taken when queued; kWriteNow and kRefused leave it with the caller.
    [[nodiscard]] Offer offerTransmit(MessagePtr& m);
    // Writes what the stream takes of m at once, leaves the rest to the
    // transmit thread, gives the turn back; m passes in every case.
    void writeNow(MessagePtr m);
    // Releases what is left in both queues; after stopThreads, or for a
    // record whose threads never ran.
    void dropQueuedMessages();

    // Set at the start of the teardown; every connection thread ends when it
    // sees it.
    std::atomic<bool> closing{false};
    // Only choose log lines.
    std::atomic<bool> txEnded{false};
    std::atomic<bool> rxEnded{false};
    const std::shared_ptr<KeepAlive> keepAlive;

  private:
    void connectionTransmitThread();
    void connectionReceiveThread();
    void messageDispatchThread();
    void pingSenderThread();
    // The receive side's budget: waits while the dispatch queue holds its
    // bound; false when the connection is closing.
    bool waitForDispatchRoom() EXCLUDES(rxMu_);
    void wakeReceiver() EXCLUDES(rxMu_);

    // Runs the handler of a message the receive thread may handle itself (its
    // type's handler never waits, and nothing waits for or runs on the
    // dispatch thread, so the order of the client's requests is kept), or
    // queues it for the dispatch thread.
    void dispatchOrQueue(MessagePtr m) EXCLUDES(rxMu_);
    // Takes m into the dispatch queue (true) unless it may run here.
    bool queuedForDispatch(MessagePtr& m, size_t size) EXCLUDES(rxMu_);
    void runHandler(MessagePtr& m);
    // The dispatch thread's next message, once the bytes of the one it
    // handled before are counted off; empty when it must end.
    MessagePtr nextDispatch(size_t handledBytes) EXCLUDES(rxMu_);
    // The transmit thread's next work, under txMu_: false when it must end.
    bool waitForTransmitWork() REQUIRES(txMu_);
    void giveBackWriteTurn() EXCLUDES(txMu_);

    std::unique_ptr<Transport> transport_;

    // The transmit side. One writer at a time holds the write turn: the
    // transmit thread while it writes what is queued, or a sender that found
    // nothing queued and writes its own message without waiting. What the
    // stream did not take of that message is left as the tail, which the
    // transmit thread writes before anything queued after it.
    const bool writesWithoutWaiting_;
    Mutex txMu_;
    CondVar txChanged_{&txMu_};
    MessageFifo txMessages_ GUARDED_BY(txMu_);
    bool txTurnTaken_ GUARDED_BY(txMu_) = false;
    bool txStop_ GUARDED_BY(txMu_) = false;
    MessagePtr txTail_ GUARDED_BY(txMu_);
    iovec txTailRest_ GUARDED_BY(txMu_) = {};
    // A failed write by a sender, for the transmit thread to end on.
    WriteResult txFailure_ GUARDED_BY(txMu_) = WriteResult::kWritten;
    // Used by the holder of the write turn only.
    FrameWriter writer_;
    // Bytes of the messages queued for the transmit thread or being written.
    std::atomic<size_t> txBytes_{0};
    std::atomic<bool> txOverflow_{false};
    // The receive side: the messages the receive thread leaves to the
    // dispatch thread, pushed and counted under one lock.
    Mutex rxMu_;
    CondVar rxRoom_{&rxMu_};
    CondVar rxReady_{&rxMu_};
    MessageFifo rxMessages_ GUARDED_BY(rxMu_);
    bool rxStop_ GUARDED_BY(rxMu_) = false;
    // Bytes of the messages received and not yet handled.
    size_t rxBytes_ GUARDED_BY(rxMu_) = 0;
    // Started by startThreads, joined by stopThreads (or the destructor).
    Thread txThread_, rxThread_, dispatchThread_, pingThread_;
};

Queue<Connection>& connectionList();

// Calls fn(connection) under the list's lock; false when no connection has
// the id. fn does short work only (no socket write, script, sleep or join).
template <typename F>
bool withConnection(uint16_t id, F&& fn) {
    bool found = false;
    connectionList().queueApplyFirst([id](Connection* c) { return c->id == id; },
                                     [&](Connection* c) {
                                         found = true;
                                         fn(*c);
                                     });
    return found;
}

// The next id of the one sequence that numbers connections and bindings:
// never 0, and never a value a connection or binding still holds
// (ConnectionEvents::bindingIdInUse). Not to be
// called with the connection list's or the bindings list's lock held.
uint16_t nextConnectionId();

// Takes ownership of an established transport; copies peer. 1, or 0 once
// shutdown has begun (the caller then drops the transport).
[[nodiscard]] int addConnection(Transport* transport, const sockaddr_storage& peer);
// Tears the connection down; runs only on the DeviceManager thread (after
// ConnectionEvents::connectionRemovalBegins).
void removeConnection(uint16_t connectionId, const char* reason);
// From here on addConnection refuses; called by main before it removes the
// connections at shutdown.
void closeConnectionList();
// Removes every connection with the reason "server shutdown", one at a time,
// through the DeviceManager thread.
void removeAllConnections();
// Undoes closeConnectionList; for tests that run the server again.
void reopenConnectionList();

// Copies the 64 bytes of clientId; out unchanged when no connection has the id.
void getConnectionClientId(uint16_t connectionId, char out[64]);
// Takes the connection's password for the device out of its list; false when
// it set none.
bool takeDevicePassword(uint16_t connectionId, uint32_t deviceAddress, char out[128]);

// The message is queued, written, or released when the connection or its
// transmit queue is gone.
void sendMessage(uint16_t connectionId, MessagePtr message);
// A copy to every connection, then the message is released.
void broadcastMessage(MessagePtr message);
// As broadcastMessage, to connections whose client version is above 5.5.7.
void broadcastToHubAwareClients(MessagePtr message);

// Memory after a burst. Left to itself the allocator gives threads heaps of
// their own and keeps what large messages leave free in each, up to tens of
// megabytes apiece, and malloc_trim cannot shrink those heaps' tops. The
// server allocates from the one main heap instead (set before main runs), and
// every connection's ping sender calls trimHeapAfterBurst once a tick: the
// first to see that more than kTrimAfterBytes of messages were freed since the
// last trim gives the free pages back, so a burst leaves no high mark behind
// a tick after its end. Large messages keep the allocator's reuse of freed
// blocks while traffic flows (no page faults per message).
constexpr size_t kTrimAfterBytes = size_t{1} << 20;
void messagesFreed(size_t bytes);
void trimHeapAfterBurst();

// The detached watchdog: the connection's id and what it shares with it.
void pingWatchdogThread(uint16_t connectionId, const std::shared_ptr<KeepAlive>& keepAlive);

}  // namespace kestrun
