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
// (peerSource's client key: the whole address, so each IPv6 host of a LAN
// on its own) has at most kMaxPerAddress of them, and a
// newcomer from there beyond that is dropped at once. submit never waits:
// the accept thread keeps draining the listener's backlog and decides each
// client at once.
//
// When every place is taken, one handshake may give way to the newcomer,
// but never a fresh one: a handshake younger than kGrace is kept (its
// thread may not have read the hello yet), and one whose peer has sent
// enough to be under way is kept until kStalledAfter, far longer than an
// honest handshake takes. Nor one from an address with a better record
// than the newcomer's (below). Of those that may go, the one from the address
// with the worst record goes first, then one from the address holding the
// most places, then the one that has heard the fewest bytes (a trickler
// never looks under way), then the oldest. With nothing that may go, the
// newcomer is dropped.
//
// An address whose handshakes fail (an error, the time-out) or are cut is
// penalised, as sshd penalises a source whose connections fail: each such
// end is a strike, and the address is refused for 1, 2, 4 ... up to
// kMostPenalty seconds by its strikes; a strike is forgotten after
// kStrikeDecay without a new one. The penalty holds while handshakes
// compete for places (at least kPenaltyFrom in progress); an idle server
// takes anybody. A fresh handshake from an address with a worse record than
// the newcomer's is not kept by its grace: peers that come back when cut,
// however many addresses they hold, soon all have a record, and a client
// without one then always finds one of theirs to take the place of. No
// newcomer is dropped by chance: the clients served do not try again.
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
#include <unordered_map>

#include "core/log.h"
#include "core/mutex.h"
#include "core/thread.h"
#include "net/transport.h"

namespace kestrun {

class ConnectionList;

class HandshakePool {
  public:
    using Clock = std::chrono::steady_clock;

    // The threads are started only as handshakes come.
    static constexpr size_t kMaxHandshakes = 32;
    // A quarter of the places: it takes four addresses to fill the pool,
    // and then the stalest give way.
    static constexpr size_t kMaxPerAddress = 8;
    // What a handshake under way has heard (read, or waiting to be read):
    // more than a hello's first record header, less than the smallest
    // hello. A peer trickling a byte a second takes longer than the
    // handshake's deadline to send it.
    static constexpr size_t kUnderWayBytes = 48;
    // A fresh handshake is kept this long, whatever it has heard: a client
    // sends its hello within a round trip of the connect.
    static constexpr std::chrono::milliseconds kGrace{500};
    // Far longer than an honest handshake takes: past it, one under way
    // may give way too.
    static constexpr std::chrono::milliseconds kStalledAfter{1000};
    // Handshakes that gave way still end on their threads: the threads are
    // bounded apart from the places.
    static constexpr size_t kMaxThreads = 2 * kMaxHandshakes;
    // The penalty of an address's first strike, doubled by each further
    // one up to kMostPenalty.
    static constexpr std::chrono::milliseconds kFirstPenalty{1000};
    static constexpr std::chrono::milliseconds kMostPenalty{60000};
    static constexpr std::chrono::milliseconds kStrikeDecay{30000};
    // Penalties hold with this many handshakes in progress.
    static constexpr size_t kPenaltyFrom = kMaxHandshakes / 2;
    // Addresses with a record kept at once; past it those whose record is
    // spent go first, then the one struck longest ago.
    static constexpr size_t kMaxRecords = 4096;

    // threadName: the name of the handshake threads (at most 15 characters);
    // established connections join connections. now: the clock (tests give
    // their own).
    HandshakePool(const char* threadName, ConnectionList& connections,
                  Clock::time_point (*now)() = nullptr)
        : threadName_(threadName),
          connections_(connections),
          now_(now != nullptr ? now : Clock::now) {}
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
        Clock::time_point since;
    };

    // An address's failed and cut handshakes.
    struct Record {
        unsigned strikes = 0;
        Clock::time_point lastStrike;
        Clock::time_point penaltyEnds;
    };

    void handshakeThread(size_t slot, Transport* t, sockaddr_storage peer) EXCLUDES(mu_);
    // The places an address holds (handshakes that did not give way).
    size_t placesOf(AddressKey from) const REQUIRES(mu_);
    // The handshake that gives way to a newcomer whose address has
    // newcomerStrikes; kMaxThreads when none may.
    size_t victimFor(unsigned newcomerStrikes, Clock::time_point now) const REQUIRES(mu_);
    // Ends the slot's handshake: it gives way and holds no place.
    void evict(size_t slot, Clock::time_point now) REQUIRES(mu_);
    // An address's strikes now, the forgotten ones taken off.
    unsigned strikesOf(AddressKey from, Clock::time_point now) const REQUIRES(mu_);
    bool penalised(AddressKey from, Clock::time_point now) const REQUIRES(mu_);
    void strike(AddressKey from, Clock::time_point now) REQUIRES(mu_);

    const char* const threadName_;
    ConnectionList& connections_;
    Clock::time_point (*const now_)();
    // Each slot's thread is started and joined only by the submitting
    // thread, and by join once that thread has ended.
    std::array<Thread, kMaxThreads> threads_;
    Mutex mu_;
    std::array<Slot, kMaxThreads> slots_ GUARDED_BY(mu_);
    // Places taken: busy slots that did not give way.
    size_t places_ GUARDED_BY(mu_) = 0;
    std::unordered_map<AddressKey, Record> records_ GUARDED_BY(mu_);
    Transport* here_ GUARDED_BY(mu_) = nullptr;
    bool cancelled_ GUARDED_BY(mu_) = false;
    // The warnings a flood of clients repeats, once an interval each.
    RepeatedReport fullWarnings_ GUARDED_BY(mu_);
    RepeatedReport addressRefusals_ GUARDED_BY(mu_);
    RepeatedReport penaltyRefusals_ GUARDED_BY(mu_);
    RepeatedReport evictions_ GUARDED_BY(mu_);
};

}  // namespace kestrun
