// Connections: one object per connected client, and the operations through
// which every subsystem sends (the list that owns them is ConnectionList).
//
// A Connection owns its transport, its queues and its threads. Its own
// threads (transmit, receive, dispatch, ping sender) run on the object
// itself: removeConnection joins them before it destroys it. They check the
// atomic closing flag and use the transport and queues without the list's
// lock. The detached ping watchdog may outlive the object and so touches only
// the KeepAlive block it shares with it (a shared_ptr; nothing holds the
// Connection itself by shared_ptr) and the list's events, which outlive it.
//
// The list's lock is for everyone else: a record is found by id under it
// (withConnection), and it guards the flag that removal clears. What the
// client says of itself (hello) and its device passwords are under the
// record's own identity lock, taken inside the list's. Past the list's lock,
// a pointer to a record is kept only by those the removal waits for before it
// destroys the object: the record's own threads (joined), a sender that took
// the write turn (stopThreads waits until the turn is given back), and
// removeConnection itself, which alone frees a record and runs one removal at
// a time on the DeviceManager thread.
//
// Two short roads skip a hand-over each while no behaviour changes: the
// receive thread runs a request whose handler never waits itself when the
// dispatch thread is idle, and a sender writes its message itself when
// nothing is queued before it and the stream takes it without waiting. Both
// keep the order of what the client sent and of what it is sent.
//
// Both message queues are bounded in bytes, each connection's and all
// connections' together (QueueBudget). A client that does not read what it is
// sent fills its transmit queue; the message that would pass the bound is
// dropped, and the watchdog removes the connection, so no sender ever waits
// for it; past the total, the largest connection that does not read goes so.
// What other clients forward to it counts against them instead
// (ForwardLedger): it is dropped, and never removes the connection. The
// receive thread reads no further frame while the messages waiting for
// dispatch pass their bound, nor, past the total, while the connection holds
// more than its share (then its dispatch thread handles nothing more
// either): a client that sends faster than its requests are handled, or
// reads its replies slower, is held back by TCP, not by the server's memory.
// A frame's body is counted before it is allocated.
//
// Lock order: bindings list, connection list, then a record's own locks (its
// identity, its queues, its receive budget, its keep-alive lock).
#pragma once

#include <sys/socket.h>
#include <time.h>

#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "core/log.h"
#include "core/mutex.h"
#include "core/thread.h"
#include "net/detached_threads.h"
#include "net/dispatch.h"
#include "net/frame.h"
#include "net/message.h"
#include "net/message_fifo.h"
#include "net/queue_budget.h"
#include "net/shell_command.h"
#include "net/transport.h"

namespace kestrun {

class ConnectionEvents;
class ConnectionList;

// The passwords a client set for devices, by device address; used under the
// connection's identity lock.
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

// What the ping sender and the detached watchdog share with their
// connection. The ping sender owns both deadlines: it sleeps until the next
// ping is due or the silence would pass PingTimeout, and has the watchdog ask
// for the removal then; the watchdog sleeps until a removal is wanted or the
// connection's own removal stops it. Neither wakes while a client answers its
// pings. The receive thread refreshes lastReceive only while the connection
// is overdue, so the common case is two relaxed loads and a clock read
// without a system call per message, and no lock.
struct KeepAlive {
    std::atomic<bool> pingOverdue{false};
    // Set when the connection must go (a static text, the removal's reason);
    // the watchdog asks for the removal once woken (askRemoval, or
    // wakeWatchdog after a store).
    std::atomic<const char*> removalReason{nullptr};
    // The CLOCK_MONOTONIC second from which the silence passes PingInterval:
    // the receive thread's overdue test between the ping sender's wakes.
    std::atomic<int32_t> overdueFrom{INT32_MAX};
    Mutex mu;
    // Wakes the ping sender and the watchdog: the stop, a removal wanted.
    CondVar changed{&mu};
    bool stopped GUARDED_BY(mu) = false;
    timespec lastReceive GUARDED_BY(mu) = {};     // CLOCK_MONOTONIC
    int32_t interval GUARDED_BY(mu) = INT32_MAX;  // PingInterval, once the sender runs

    void refresh() EXCLUDES(mu);
    // Sets removalReason unless it is set already, and has the watchdog ask
    // for the removal now.
    void askRemoval(const char* reason) EXCLUDES(mu);
    // Wakes the watchdog to a removalReason stored without askRemoval.
    void wakeWatchdog() EXCLUDES(mu);
    // The removal began: both threads end.
    void stop() EXCLUDES(mu);
    // Refreshes and clears the overdue flag, when the connection is overdue.
    void refreshIfOverdue() EXCLUDES(mu) {
        if (pingOverdue.load(std::memory_order_relaxed) ||
            coarseSeconds() >= overdueFrom.load(std::memory_order_relaxed)) {
            refreshOverdue();
        }
    }
    // The watchdog's wait: the reason of the removal wanted, or NULL once
    // stopped.
    const char* waitForRemoval() EXCLUDES(mu);
    // The ping sender's: its PingInterval, read as it starts.
    void start(int32_t pingInterval) EXCLUDES(mu);
    // Until nextPing (true), or false once stopped. On the way it marks the
    // connection overdue and, once the silence passes timeout seconds, has
    // the watchdog ask for the removal ("timeout").
    bool waitForPing(std::chrono::steady_clock::time_point nextPing, int64_t timeout) EXCLUDES(mu);

  private:
    static int32_t coarseSeconds();
    void refreshOverdue() EXCLUDES(mu);
    void noteReceiveLocked(const timespec& now) REQUIRES(mu);
};

// Who a connection's client is wherever clients share what the server holds
// (the script pool, a target's room for forwards, the log's limits): its
// address (peerSource: the whole address), since a host opens as many
// connections as it likes; a connection the server made out to a reverse
// client (a host the administrator listed) counts on its own.
RepeatSource clientSource(const sockaddr_storage& peer, bool reverse, uint16_t connectionId);
// The same as one number, for the shares keyed by owner: an address's key is
// never a connection's.
uint64_t clientKey(RepeatSource client);

class Connection final : private FrameRoom {
  public:
    // Takes ownership of transport; nothing is started yet. The record belongs
    // to list, which outlives it.
    Connection(ConnectionList& list, uint16_t id, Transport* transport,
               const sockaddr_storage& peer);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Starts tx, rx, dispatch and the ping sender, then the detached
    // watchdog. 0 when all run; else the -errno of the first that could not
    // be created, with the stream shut: such a connection is of no use to its
    // client and must be removed by the caller.
    int startThreads();
    // The teardown after the connection's devices are unbound: set closing,
    // shut the stream, join rx, stop dispatch, join the ping sender, stop tx.
    // What is left in the queues stays there for the caller to release.
    void stopThreads();
    // At shutdown, before the connections are removed one by one: nothing
    // more is read from the client or handled, so that those still waiting
    // for their removal make the server hold and churn nothing more. What is
    // queued to send is still written. The ping sender, the watchdog and the
    // dispatch thread end now (after the handler in hand).
    void stopRequests() EXCLUDES(rxMu_);

    Transport& transport() { return *transport_; }
    // Whether its socket is still open: a leaver's may close before its
    // removal (Transport::closeEarly).
    bool holdsDescriptor() const { return transport_ && transport_->holdsDescriptor(); }
    // For an addition refused after its set-up: the caller keeps (and drops)
    // the transport.
    Transport* releaseTransport() { return transport_.release(); }

    // Identity. These are set before the record is listed, then only read.
    const uint16_t id;
    uint8_t uuid[16] = {};
    sockaddr_storage peerAddress = {};  // zero-filled behind the address
    // clientSource; also what its connection place is counted by (a reverse
    // connection, counted on its own, holds none).
    const RepeatSource client;
    const uint64_t clientKey;
    char interfaceName[256] = {};
    // What the client tells of itself, and what it set for devices.
    Mutex identityMu;
    char clientId[64] GUARDED_BY(identityMu) = {};
    char clientHostname[64] GUARDED_BY(identityMu) = {};
    uint8_t clientVersion[3] GUARDED_BY(identityMu) = {};
    DevicePasswords devicePasswords GUARDED_BY(identityMu);
    // Cleared by the removal (under the list's lock) so that no sender can
    // append any more.
    bool acceptsMessages = true;

    // What a message the transmit queue cannot take means: the client does
    // not read what it is sent (kRemove), or the bytes are another client's
    // and only the message is dropped (kKeep).
    using Overflow = QueueBudget::Overflow;
    // Takes m into the transmit queue unless the queue's bound or the total
    // refuses it (QueueBudget::Share::reserve); then m stays the caller's and,
    // for kRemove, the connection is marked for removal. The bounds are in
    // bytes of messages; one largest frame always fits: a message is refused
    // only when others wait. Under the list's lock (while
    // acceptsMessages is set) or on the connection's own threads.
    [[nodiscard]] bool queueTransmit(MessagePtr& m, Overflow overflow = Overflow::kRemove);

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
    // Set once the connection holds no place any more: its peer left, its
    // stream broke, it gave way to another address's client, or its removal
    // began. Its removal is under way or asked for.
    std::atomic<bool> leaving{false};
    // Set by stopRequests.
    std::atomic<bool> requestsStopped{false};
    // Only choose log lines.
    std::atomic<bool> txEnded{false};
    std::atomic<bool> rxEnded{false};
    const std::shared_ptr<KeepAlive> keepAlive;
    // The gate scripts the client's requests wait for; the removal ends them.
    // Shared, so that a script's runner holds them without the list's lock.
    const std::shared_ptr<GateScripts> gateScripts = std::make_shared<GateScripts>();

  private:
    void connectionTransmitThread();
    void connectionReceiveThread();
    void messageDispatchThread();
    void pingSenderThread();
    // The receive side's budget: waits while the dispatch queue holds its
    // bound; false when the connection is closing.
    bool waitForDispatchRoom() EXCLUDES(rxMu_);
    // Whether the receive thread must wait: the dispatch queue holds its
    // bound.
    bool dispatchFull() const REQUIRES(rxMu_);
    // Waits on rxRoom_ while blocked() holds and the connection is neither
    // closing nor without its transmit thread, registered with the share so
    // that a shrinking total or share wakes it.
    template <typename Blocked>
    void waitForRoomLocked(Blocked blocked) REQUIRES(rxMu_);
    void wakeReceiver() EXCLUDES(rxMu_);
    // The frame reader's room: a body waits while it would pass the share,
    // past the total.
    bool takeBody(size_t bytes) override EXCLUDES(rxMu_);
    void giveBody(size_t bytes) override { share_.releaseReceived(bytes); }
    // The share's wake: the total or the share shrank.
    void wakeForRoom() EXCLUDES(rxMu_);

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

    ConnectionList& list_;
    // The list's, held here so that a message's look-up reads one pointer.
    const DispatchTable& dispatch_;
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
    // Bytes of the messages queued for the transmit thread or being written,
    // and of those received and not yet handled, counted against the
    // connection's bounds and the total.
    QueueBudget& budget_;
    QueueBudget::Share share_;
    // The receive side: the messages the receive thread leaves to the
    // dispatch thread, pushed and counted under one lock.
    Mutex rxMu_;
    CondVar rxRoom_{&rxMu_};
    CondVar rxReady_{&rxMu_};
    MessageFifo rxMessages_ GUARDED_BY(rxMu_);
    bool rxStop_ GUARDED_BY(rxMu_) = false;
    // Bytes of the messages queued for dispatch or being handled there (the
    // share counts them too, with a body being read).
    size_t rxBytes_ GUARDED_BY(rxMu_) = 0;
    bool rxWaiting_ GUARDED_BY(rxMu_) = false;
    // Started by startThreads, joined by stopThreads (or the destructor).
    Thread txThread_, rxThread_, dispatchThread_, pingThread_;
};

// The detached watchdog: where it asks for the removal, the connection's id
// and what it shares with it.
void pingWatchdogThread(ConnectionEvents& events, uint16_t connectionId,
                        const std::shared_ptr<KeepAlive>& keepAlive);

}  // namespace kestrun
