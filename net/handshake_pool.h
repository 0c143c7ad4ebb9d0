// The handshakes of a TLS service's new transports.
//
// A TLS handshake waits for its peer, up to the transport's deadline, so the
// accept thread must not run them itself: a peer that connects and says
// nothing would hold every client behind it. submit runs each on a thread of
// its own, at most kMaxHandshakes at once; the accept thread waits for room
// (waitForRoom) before it takes the next client, which stays in the
// listener's backlog meanwhile. runHere is for a thread that waits for the
// handshake anyway (the reverse connector): it runs on the caller, but a
// stop ends it like the others.
//
// cancel ends every handshake in progress at once (the transport's shutdown
// wakes its waits) and refuses new ones, so a stopping service never waits
// out a silent peer; join then waits for the handshake threads and lets the
// pool take handshakes again.
//
// Threads: submit and waitForRoom from the one thread that makes the
// transports, runHere from the connector, cancel from any thread, join from
// the service's stop once the submitting thread has ended.
#pragma once

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstddef>

#include "core/mutex.h"
#include "core/thread.h"
#include "net/transport.h"

namespace kestrun {

class ConnectionList;

class HandshakePool {
  public:
    // Silent peers are cheap to open; this many of them still leave a
    // client room, and the threads are started only as handshakes come.
    static constexpr size_t kMaxHandshakes = 32;

    // threadName: the name of the handshake threads (at most 15 characters);
    // established connections join connections.
    HandshakePool(const char* threadName, ConnectionList& connections)
        : threadName_(threadName), connections_(connections) {}
    ~HandshakePool();
    HandshakePool(const HandshakePool&) = delete;
    HandshakePool& operator=(const HandshakePool&) = delete;

    // Waits at most timeout for a free place; true when submit will find
    // one, false on a time-out or after cancel.
    bool waitForRoom(std::chrono::milliseconds timeout) EXCLUDES(mu_);
    // Runs t's handshake on a thread of its own, then hands an established
    // t and peer to addConnection; a failed one is dropped. t passes in
    // every case: without room, after cancel or when no thread can be
    // started, it is dropped at once.
    void submit(Transport* t, const sockaddr_storage& peer) EXCLUDES(mu_);
    // t's handshake on the calling thread; 1 established, 0 not (t stays the
    // caller's).
    int runHere(Transport* t) EXCLUDES(mu_);
    void cancel() EXCLUDES(mu_);
    void join() EXCLUDES(mu_);

  private:
    void handshakeThread(size_t slot, Transport* t, sockaddr_storage peer) EXCLUDES(mu_);

    const char* const threadName_;
    ConnectionList& connections_;
    // Each slot's thread is started and joined only by the submitting
    // thread, and by join once that thread has ended.
    std::array<Thread, kMaxHandshakes> threads_;
    Mutex mu_;
    CondVar roomChanged_{&mu_};
    // A slot is busy from submit until its thread is done with the
    // transport; running holds the transport while cancel may shut it.
    std::array<bool, kMaxHandshakes> busy_ GUARDED_BY(mu_) = {};
    std::array<Transport*, kMaxHandshakes> running_ GUARDED_BY(mu_) = {};
    size_t busyCount_ GUARDED_BY(mu_) = 0;
    Transport* here_ GUARDED_BY(mu_) = nullptr;
    bool cancelled_ GUARDED_BY(mu_) = false;
    // When a client last had to wait for room, for the warning's rate.
    std::chrono::steady_clock::time_point lastFullWarning_ GUARDED_BY(mu_);
    bool warnedFull_ GUARDED_BY(mu_) = false;
};

}  // namespace kestrun
