// The connection list: the records of every connected client, the one id
// sequence that numbers connections and bindings, the gate that closes the
// list at shutdown, and the sends and broadcasts that find a record by id.
//
// The server builds one, with the device side's ConnectionEvents, its dispatch
// table (which its connections' messages run through) and its detached threads
// (the watchdogs and the connect and disconnect scripts), and hands it by
// reference to the services that add connections, the handlers that reply and
// the device side that removes them; tests build their own. All three outlive
// the list. Nothing runs until a connection is added. The list owns its records
// (std::unique_ptr); only removeConnection takes one out and destroys it.
//
// Lock order: addMu_ (an addition, the gate), then the list's lock mu_, then a
// record's own locks. idMu_ is taken with neither held.
#pragma once

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/log.h"
#include "core/mutex.h"
#include "net/connection.h"
#include "net/connection_events.h"
#include "net/detached_threads.h"
#include "net/dispatch.h"
#include "net/forward_ledger.h"
#include "net/heap_trim.h"
#include "net/message.h"
#include "net/queue_budget.h"
#include "net/transport.h"

namespace kestrun {

class ConnectionList {
  public:
    // The bound on connections is taken from the descriptor limit now.
    ConnectionList(ConnectionEvents& events, const DispatchTable& dispatch,
                   DetachedThreads& detached)
        : events_(events),
          dispatch_(dispatch),
          detached_(detached),
          connectionLimit_(connectionLimitFromDescriptors()),
          budget_(QueueBudget::boundsForMemory(QueueBudget::machineMemory())) {}
    // Records still listed (a test's, or a start-up that failed) are freed
    // with what they queued; their threads are stopped first.
    ~ConnectionList();
    ConnectionList(const ConnectionList&) = delete;
    ConnectionList& operator=(const ConnectionList&) = delete;

    ConnectionEvents& events() { return events_; }
    const DispatchTable& dispatchTable() const { return dispatch_; }
    DetachedThreads& detachedThreads() { return detached_; }
    HeapTrim& heapTrim() { return heapTrim_; }
    // What connections forward to each other, counted while it waits.
    ForwardLedger& forwardLedger() { return forwards_; }
    // What all connections' queues hold, within the machine's total.
    QueueBudget& queueBudget() { return budget_; }
    // The start-up line that says the total.
    void logQueueBounds() const;

    // Calls fn(connection) under the list's lock; false when no connection has
    // the id. fn does short work only (no socket write, script, sleep or join).
    template <typename F>
    bool withConnection(uint16_t id, F&& fn) EXCLUDES(mu_) {
        MutexLock l(&mu_);
        for (const std::unique_ptr<Connection>& c : connections_) {
            if (c->id != id) continue;
            fn(*c);
            return true;
        }
        return false;
    }
    // Calls fn(connection) for the first connection that match accepts, under
    // the list's lock; false when none does.
    template <typename Match, typename F>
    bool withFirst(Match&& match, F&& fn) EXCLUDES(mu_) {
        MutexLock l(&mu_);
        for (const std::unique_ptr<Connection>& c : connections_) {
            if (!match(*c)) continue;
            fn(*c);
            return true;
        }
        return false;
    }

    size_t count() EXCLUDES(mu_);
    // As many connections as the descriptor limit leaves room for, beside a
    // reserve for the rest of the server (device handles, files, scripts,
    // handshakes in progress): the places. An accepted client takes one,
    // counted by its address (peerSource: the whole address, one host each);
    // a connection whose peer left or that is being removed holds none, but
    // counts against the limit for as long as it keeps its descriptor, so
    // that leavers never eat into the reserve. Connections made out to
    // reverse clients (a list the administrator keeps) neither take one nor
    // are refused.
    //
    // With every place taken, a client is served when its address holds
    // none, or at least two fewer than another address, and one connection
    // of the addresses holding the most gives way, removed the ordinary way:
    // one without a bound device before any with one, and of those the one
    // idle longest (heard from least lately; the newest of equals), as a web
    // server closes its longest-idle keep-alive connections first when it
    // runs out. So every host gets at least one place however many others
    // hold one each, an address that holds more than its share gives up its
    // idlest first, and a client that uses a device keeps it while anyone
    // else's idle connection can go instead. Any other client is refused, so
    // that the limit itself is never reached. A giving way is decided only
    // once the newcomer is listed with all its threads, under the list's
    // lock, so concurrent additions never share one place or one victim.
    size_t connectionLimit() const { return connectionLimit_; }
    // Whether an accepted client from peer would get a place now, asked at
    // accept before anything is spent on it; a refusal is logged (once an
    // interval). Nothing gives way yet: addConnection decides that.
    bool mayAdmit(const sockaddr_storage& peer) EXCLUDES(mu_);
    // The bound for the process's soft RLIMIT_NOFILE as it is now.
    static size_t connectionLimitFromDescriptors();
    // The id of the first connection in the list; false when it is empty.
    bool firstConnectionId(uint16_t* id) EXCLUDES(mu_);

    // The next id of the one sequence that numbers connections and bindings:
    // never 0, and never a value a connection or binding still holds
    // (ConnectionEvents::bindingIdInUse). Not to be called with the connection
    // list's or the bindings list's lock held.
    uint16_t nextConnectionId() EXCLUDES(idMu_, mu_);

    // Takes ownership of an established transport; copies peer. 1, or 0
    // once shutdown has begun or when an accepted client gets no place (the
    // caller then drops the transport). A connection whose threads cannot
    // all be started is removed before this returns 1. A connection made out
    // to a reverse client (transport->reverse()) takes no place.
    [[nodiscard]] int addConnection(Transport* transport, const sockaddr_storage& peer)
        EXCLUDES(addMu_, mu_);
    // Tears the connection down; runs only on the DeviceManager thread (after
    // ConnectionEvents::connectionRemovalBegins), or on the caller's when that
    // thread does not run.
    void removeConnection(uint16_t connectionId, const char* reason) EXCLUDES(addMu_, mu_);
    // From here on addConnection refuses; called before the connections are
    // removed at shutdown.
    void closeConnectionList() EXCLUDES(addMu_);
    // Removes every connection with the reason "server shutdown", one at a
    // time, through the DeviceManager thread.
    void removeAllConnections() EXCLUDES(addMu_, mu_);

    // Lists a record built outside addConnection (tests, fuzzers); its threads
    // are the caller's to start.
    Connection& adopt(std::unique_ptr<Connection> connection) EXCLUDES(mu_);
    // Takes a record out of the list again; nullptr when it is not listed.
    std::unique_ptr<Connection> release(const Connection* connection) EXCLUDES(mu_);
    // For callers that must hold the list's lock across several steps.
    Mutex* mutex() RETURN_CAPABILITY(mu_) { return &mu_; }

    // Copies the 64 bytes of clientId; out unchanged when no connection has
    // the id.
    void getConnectionClientId(uint16_t connectionId, char out[64]) EXCLUDES(mu_);
    // Takes the connection's password for the device out of its list; false
    // when it set none.
    bool takeDevicePassword(uint16_t connectionId, uint32_t deviceAddress, char out[128])
        EXCLUDES(mu_);

    // Whether a message to the connection would be taken now: it is listed
    // and its removal has not begun. One flag per id, read without the list's
    // lock, for a completion that would spare the cost of a reply nobody
    // reads; sendMessage still decides under the lock.
    bool takesMessages(uint16_t connectionId) const {
        return open_[connectionId].load(std::memory_order_acquire);
    }

    // The message is queued, written, or released when the connection or its
    // transmit queue is gone.
    void sendMessage(uint16_t connectionId, MessagePtr message) EXCLUDES(mu_);
    // A copy to every connection, then the message is released.
    void broadcastMessage(MessagePtr message) EXCLUDES(mu_);
    // As broadcastMessage, to connections whose client version is above 5.5.7.
    void broadcastToHubAwareClients(MessagePtr message) EXCLUDES(mu_);

    // Whether a connection holds a bound device now.
    bool holdsBinding(uint16_t connectionId);

  private:
    enum class Place { kFree, kGiveWay, kRefused };
    // Whether a client from key would get a place now.
    Place placeFor(uint64_t key) REQUIRES(mu_);
    // The connection that gives way to newcomer (listed already), when the
    // places it takes pass the limit; nullptr when none must. bound: the ids
    // of connections that hold a bound device.
    Connection* victimFor(const Connection& newcomer, const std::vector<uint16_t>& bound)
        REQUIRES(mu_);
    // Logs a refusal of a client from peer (once an interval).
    void logRefusal(const sockaddr_storage& peer) EXCLUDES(mu_);
    // Has a connection give way to newcomer when the limit is passed, and
    // logs it (once an interval).
    void makeRoomFor(const Connection& newcomer) EXCLUDES(mu_);
    void broadcastTo(const MessagePtr& message, bool hubAwareOnly) EXCLUDES(mu_);
    bool idInUse(uint16_t id) EXCLUDES(mu_);

    ConnectionEvents& events_;
    const DispatchTable& dispatch_;
    DetachedThreads& detached_;
    HeapTrim heapTrim_;
    const size_t connectionLimit_;
    // Before the records: their queues may still hold forwarded copies, and
    // count against the budget.
    ForwardLedger forwards_;
    QueueBudget budget_;

    Mutex idMu_;
    uint16_t idCounter_ GUARDED_BY(idMu_) = 0;

    // Serialises an addition's append and thread start against
    // closeConnectionList and against a removal of the same record.
    Mutex addMu_ ACQUIRED_BEFORE(mu_);
    bool closed_ GUARDED_BY(addMu_) = false;

    Mutex mu_;
    // In the order they were added.
    std::vector<std::unique_ptr<Connection>> connections_ GUARDED_BY(mu_);
    // A flood repeats these: once an interval each.
    RepeatedReport refusals_ GUARDED_BY(mu_);
    RepeatedReport givenWay_ GUARDED_BY(mu_);
    // By id: set when a record is listed, cleared when its removal begins
    // (or it is taken out); ids are never shared by two listed records.
    std::array<std::atomic<bool>, 65536> open_{};
};

}  // namespace kestrun
