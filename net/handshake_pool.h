// The handshakes of a TLS service's new transports.
//
// A TLS handshake waits for its peer, up to the transport's deadline, so the
// accept thread must not run them itself: a peer that connects and says
// nothing would hold every client behind it. submit runs each on a thread of
// its own, at most kMaxHandshakes at once. runHere is for a thread that waits
// for the handshake anyway (the reverse connector): it runs on the caller,
// but a stop ends it like the others.
//
// Silent sockets are cheap to open, so the places are shared out: one peer
// address (an IPv6 /64, which one host usually holds whole) has at most
// kMaxPerAddress of them, and a newcomer from there beyond that is dropped at
// once. When every place is taken, the handshake whose peer has been quiet
// longest, if that is kQuietBeforeEviction at least, gives way to the
// newcomer; until one has, the newcomer waits (on the accept thread, with
// the next clients in the listener's backlog). A client whose handshake is
// under way sends within a round trip, so it is never the one to go.
//
// cancel ends every handshake in progress at once (the transport's shutdown
// wakes its waits) and refuses new ones, so a stopping service never waits
// out a silent peer; join then waits for the handshake threads and lets the
// pool take handshakes again.
//
// Threads: submit from the one thread that makes the transports, runHere
// from the connector, cancel from any thread, join from the service's stop
// once the submitting thread has ended.
#pragma once

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "core/log.h"
#include "core/mutex.h"
#include "core/thread.h"
#include "net/transport.h"

namespace kestrun {

class ConnectionList;

class HandshakePool {
  public:
    // The threads are started only as handshakes come.
    static constexpr size_t kMaxHandshakes = 32;
    // A quarter of the places: it takes four addresses to fill the pool,
    // and then the quietest give way.
    static constexpr size_t kMaxPerAddress = 8;
    // Far longer than an honest peer pauses within its handshake.
    static constexpr std::chrono::milliseconds kQuietBeforeEviction{1000};

    // threadName: the name of the handshake threads (at most 15 characters);
    // established connections join connections.
    HandshakePool(const char* threadName, ConnectionList& connections)
        : threadName_(threadName), connections_(connections) {}
    ~HandshakePool();
    HandshakePool(const HandshakePool&) = delete;
    HandshakePool& operator=(const HandshakePool&) = delete;

    // Runs t's handshake on a thread of its own, then hands an established
    // t and peer to addConnection; a failed one is dropped. Waits while
    // every place is taken until one is free or made free. t passes in
    // every case: past its address's places, after cancel or when no thread
    // can be started, it is dropped at once.
    void submit(Transport* t, const sockaddr_storage& peer) EXCLUDES(mu_);
    // t's handshake on the calling thread; 1 established, 0 not (t stays the
    // caller's).
    int runHere(Transport* t) EXCLUDES(mu_);
    void cancel() EXCLUDES(mu_);
    void join() EXCLUDES(mu_);

  private:
    // The part of a peer's address that its places are counted by: the one
    // its repeated warnings are counted by (peerSource: the IPv4 address or
    // the IPv6 /64, an IPv4-mapped address as its IPv4 address).
    using AddressKey = uint64_t;

    struct Slot {
        // From submit until the thread is done with the transport.
        bool busy = false;
        // Holds the transport while cancel or an eviction may shut it.
        Transport* running = nullptr;
        bool evicted = false;
        AddressKey from = 0;
        sockaddr_storage peer = {};
        std::chrono::steady_clock::time_point since;
    };

    void handshakeThread(size_t slot, Transport* t, sockaddr_storage peer) EXCLUDES(mu_);
    size_t placesOf(AddressKey from) const REQUIRES(mu_);
    // With every place taken: ends the handshake quiet longest when it has
    // been quiet long enough (*evicted: its slot, else kMaxHandshakes), and
    // says how long to wait before looking again.
    std::chrono::milliseconds makeRoom(std::chrono::steady_clock::time_point now, size_t* evicted)
        REQUIRES(mu_);

    const char* const threadName_;
    ConnectionList& connections_;
    // Each slot's thread is started and joined only by the submitting
    // thread, and by join once that thread has ended.
    std::array<Thread, kMaxHandshakes> threads_;
    Mutex mu_;
    CondVar roomChanged_{&mu_};
    std::array<Slot, kMaxHandshakes> slots_ GUARDED_BY(mu_);
    size_t busyCount_ GUARDED_BY(mu_) = 0;
    Transport* here_ GUARDED_BY(mu_) = nullptr;
    bool cancelled_ GUARDED_BY(mu_) = false;
    // The warnings a flood of clients repeats, once an interval each.
    RepeatedReport fullWarnings_ GUARDED_BY(mu_);
    RepeatedReport addressRefusals_ GUARDED_BY(mu_);
    RepeatedReport evictions_ GUARDED_BY(mu_);
};

}  // namespace kestrun
