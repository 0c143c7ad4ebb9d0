// DetachedThreads: the one-shot threads the server detaches (ping watchdogs,
// client scripts, renames, synchronous control transfers). They are counted
// so that shutdown can wait for them before the lists they touch are
// destroyed. The server owns one and hands it (or one of its pools) to the
// connection list and the requests that start such work; tests build their
// own. Any thread may call any member.
//
// Work that a request starts runs in a pool: a ThreadGroup of a few threads
// with a bounded queue behind them, so no client can raise the thread or
// process count without limit. A watchdog (one per connection) gets a thread
// of its own. A connection's synchronous control transfers run on at most a
// quarter of their pool's threads, so that a device that never answers holds
// only its own client's requests. A client's scripts (its renames, its
// connections' connect and disconnect scripts; a client is its address) run
// on at most a quarter of theirs, and wait behind its own, so that no host
// keeps another's scripts out however many it asks for.
#pragma once

#include <chrono>

#include "core/mutex.h"
#include "core/thread_group.h"

namespace kestrun {

class DetachedThreads {
  public:
    DetachedThreads() = default;
    DetachedThreads(const DetachedThreads&) = delete;
    DetachedThreads& operator=(const DetachedThreads&) = delete;

    // A thread of its own: 1 started, else -errno (fn is dropped).
    [[nodiscard]] int start(std::function<void()> fn) { return oneShot_.submit(std::move(fn)); }
    // true when every thread and pool worker has ended within the time-out.
    bool waitIdle(std::chrono::milliseconds timeout);
    int count();

    // The pools of the work that clients start: renames and client event
    // scripts; synchronous control transfers.
    ThreadGroup& scripts() { return scripts_; }
    ThreadGroup& controlTransfers() { return controlTransfers_; }
    // Closes or reopens both pools (shutdown; a server run again).
    void closePools();
    void reopenPools();

  private:
    ThreadGroup oneShot_{nullptr, ThreadGroup::kUnbounded, 0};
    ThreadGroup scripts_{"a client script", 8, 256, 2};
    ThreadGroup controlTransfers_{"a synchronous control transfer", 16, 256, 4};
};

// The pools' former name, for those still made elsewhere.
using DetachedPool = ThreadGroup;

// Kills every process the server started that still runs (the scripts and
// whatever they started), so that the threads waiting for them end; the count
// of the processes signalled. For the end of a shutdown that waited long
// enough.
int endServerScripts();

}  // namespace kestrun
