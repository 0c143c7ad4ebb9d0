// The handshakes of a TLS service's new transports.
//
// A TLS handshake waits for its peer, up to the transport's deadline, so the
// accept thread must not run them itself: a peer that connects and says
// nothing would hold every client behind it. submit runs each on a thread of
// its own, at most kMaxHandshakes at once. runHere is for a thread that waits
// for the handshake anyway (the reverse connector): it runs on the caller,
// but a stop ends it like the others.
//
// Sockets are cheap to open, so the places are shared out: one peer address
// (the whole address: each IPv6 host of a LAN on its own) has at most
// kMaxPerAddress of them, and a newcomer from there beyond that is dropped at
// once. submit never waits: the accept thread keeps draining the listener's
// backlog and decides each client at once. When every place is taken, the
// stalest handshake gives way to the newcomer: one from the address holding
// the most places, then the one that has heard the fewest bytes (a peer that
// trickles its hello a byte at a time is not under way, however often it
// sends), then the oldest. A client whose handshake is under way has sent
// its hello whole within a round trip, so it is the stalest only when every
// other is under way as well, and even then gives way only once it has taken
// longer than kStalledAfter; until then the newcomer is the one dropped. So
// is a newcomer from an address whose handshake gave way within
// kCutPenalty. No newcomer is dropped by chance: the clients served do not
// try again.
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
    // and then the stalest give way.
    static constexpr size_t kMaxPerAddress = 8;
    // What a handshake under way has heard: more than a hello's first record
    // header, less than the smallest hello. A peer trickling a byte a second
    // takes longer than the handshake's deadline to send it.
    static constexpr size_t kUnderWayBytes = 48;
    // Far longer than an honest handshake takes: past it, one under way
    // gives way too.
    static constexpr std::chrono::milliseconds kStalledAfter{1000};
    // Handshakes that gave way still end on their threads: the threads are
    // bounded apart from the places.
    static constexpr size_t kMaxThreads = 2 * kMaxHandshakes;
    // For this long after one of its handshakes gave way, an address's
    // newcomer takes nobody's place: peers that come straight back when cut
    // would otherwise cut each other in turn, as fast as they connect, and
    // a client among them would go before its hello is read.
    static constexpr std::chrono::milliseconds kCutPenalty{1000};

    // threadName: the name of the handshake threads (at most 15 characters);
    // established connections join connections.
    HandshakePool(const char* threadName, ConnectionList& connections)
        : threadName_(threadName), connections_(connections) {}
    ~HandshakePool();
    HandshakePool(const HandshakePool&) = delete;
    HandshakePool& operator=(const HandshakePool&) = delete;

    // Runs t's handshake on a thread of its own, then hands an established
    // t and peer to addConnection; a failed one is dropped. Never waits: with
    // every place taken the stalest handshake gives way, or t does. t passes
    // in every case: past its address's places, when it is the stalest,
    // after cancel or when no thread can be started, it is dropped at once.
    void submit(Transport* t, const sockaddr_storage& peer) EXCLUDES(mu_);
    // t's handshake on the calling thread; 1 established, 0 not (t stays the
    // caller's).
    int runHere(Transport* t) EXCLUDES(mu_);
    void cancel() EXCLUDES(mu_);
    void join() EXCLUDES(mu_);

  private:
    // The part of a peer's address that its places are counted by: the one
    // its repeated warnings are counted by (peerSource: the whole address, an
    // IPv4-mapped address as its IPv4 address).
    using AddressKey = uint64_t;

    struct Slot {
        // From submit until the thread is done with the transport.
        bool busy = false;
        // Holds the transport while cancel or an eviction may shut it.
        Transport* running = nullptr;
        // Gave way: it holds no place while its thread ends.
        bool evicted = false;
        AddressKey from = 0;
        sockaddr_storage peer = {};
        std::chrono::steady_clock::time_point since;
    };

    void handshakeThread(size_t slot, Transport* t, sockaddr_storage peer) EXCLUDES(mu_);
    // The places an address holds (handshakes that did not give way).
    size_t placesOf(AddressKey from) const REQUIRES(mu_);
    // The stalest handshake still running; kMaxThreads when none is.
    size_t stalest() const REQUIRES(mu_);
    // Whether the handshake has heard enough to be under way.
    bool underWay(const Slot& s) const REQUIRES(mu_);
    // Ends the slot's handshake: it gives way and holds no place.
    void evict(size_t slot, std::chrono::steady_clock::time_point now) REQUIRES(mu_);
    // Whether a handshake from the address gave way within kCutPenalty.
    bool cutLately(AddressKey from, std::chrono::steady_clock::time_point now) const REQUIRES(mu_);

    const char* const threadName_;
    ConnectionList& connections_;
    // Each slot's thread is started and joined only by the submitting
    // thread, and by join once that thread has ended.
    std::array<Thread, kMaxThreads> threads_;
    Mutex mu_;
    std::array<Slot, kMaxThreads> slots_ GUARDED_BY(mu_);
    // Places taken: busy slots that did not give way.
    size_t places_ GUARDED_BY(mu_) = 0;
    // The latest handshakes that gave way, oldest overwritten first.
    struct Cut {
        AddressKey from = 0;
        std::chrono::steady_clock::time_point at;
    };
    std::array<Cut, kMaxThreads> cuts_ GUARDED_BY(mu_);
    size_t nextCut_ GUARDED_BY(mu_) = 0;
    Transport* here_ GUARDED_BY(mu_) = nullptr;
    bool cancelled_ GUARDED_BY(mu_) = false;
    // The warnings a flood of clients repeats, once an interval each.
    RepeatedReport fullWarnings_ GUARDED_BY(mu_);
    RepeatedReport addressRefusals_ GUARDED_BY(mu_);
    RepeatedReport evictions_ GUARDED_BY(mu_);
};

}  // namespace kestrun
