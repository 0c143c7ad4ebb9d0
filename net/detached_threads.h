// The one-shot threads the server detaches (ping watchdogs, client scripts,
// renames, synchronous control transfers). They are counted so that shutdown
// can wait for them before the lists they touch are destroyed.
//
// Work that a request starts runs in a pool: a ThreadGroup of a few threads
// with a bounded queue behind them, so no client can raise the thread or
// process count without limit. A watchdog (one per connection) gets a thread
// of its own.
#pragma once

#include <chrono>

#include "core/mutex.h"
#include "core/thread_group.h"

namespace kestrun {

// 1 started, else -errno (fn is dropped).
int startDetached(std::function<void()> fn);
// true when every detached thread and pool worker has ended within the
// time-out.
bool waitDetachedThreads(std::chrono::milliseconds timeout);
int detachedThreadCount();

// The pools of the work that clients start: renames and client event scripts;
// synchronous control transfers. Made once and never destroyed: their workers
// may still be ending when static objects go.
ThreadGroup& scriptPool();
ThreadGroup& controlTransferPool();
// The pools' former name, for those still made elsewhere.
using DetachedPool = ThreadGroup;
// Closes or reopens both pools (shutdown; a server run again).
void closeDetachedPools();
void reopenDetachedPools();

// Kills every process the server started that still runs (the scripts and
// whatever they started), so that the threads waiting for them end; the count
// of the processes signalled. For the end of a shutdown that waited long
// enough.
int endServerScripts();

// A flag that a sleeping thread can be woken by; held through a shared_ptr by
// the sleeper and whoever stops it, so it may outlive either.
class StopEvent {
  public:
    // Sleeps up to timeout; true when the event is (or becomes) set.
    bool sleepFor(std::chrono::milliseconds timeout) EXCLUDES(mu_);
    void set() EXCLUDES(mu_);
    bool isSet() EXCLUDES(mu_);

  private:
    Mutex mu_;
    CondVar cv_{&mu_};
    bool set_ GUARDED_BY(mu_) = false;
};

}  // namespace kestrun
