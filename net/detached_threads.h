// The one-shot threads the server detaches (ping watchdogs, client scripts,
// renames, nickname changes, synchronous control transfers). They are counted
// so that shutdown can wait for them before the lists they touch are
// destroyed.
//
// Work that a request starts runs through a DetachedPool: a few detached
// workers and a bounded queue behind them, so no client can raise the thread
// or process count without limit. A watchdog (one per connection) is started
// directly.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>

#include "core/log.h"
#include "core/mutex.h"

namespace kestrun {

// 1 started, 0 when the thread could not be created (fn is dropped).
int startDetached(std::function<void()> fn);
// true when every detached thread has ended within the time-out.
bool waitDetachedThreads(std::chrono::milliseconds timeout);
int detachedThreadCount();

// Up to maxThreads jobs at once, in the order submitted; up to maxWaiting more
// wait. Pools are made once and never destroyed: their workers may still be
// ending when static objects go.
class DetachedPool {
  public:
    DetachedPool(const char* what, int maxThreads, size_t maxWaiting);
    DetachedPool(const DetachedPool&) = delete;
    DetachedPool& operator=(const DetachedPool&) = delete;

    // 1 when fn runs now or after the work before it; 0 when refused (the
    // refusal is logged, at most once an interval): the queue is full, the
    // pool is closed, or no worker could be started. fn is dropped then.
    [[nodiscard]] int submit(std::function<void()> fn) EXCLUDES(mu_);
    // Drops the waiting work and refuses further work until reopen.
    void close() EXCLUDES(mu_);
    void reopen() EXCLUDES(mu_);
    // Waits until no work waits or runs; false at the time-out.
    bool waitIdle(std::chrono::milliseconds timeout) EXCLUDES(mu_);
    void waitIdle() EXCLUDES(mu_);

  private:
    void worker() EXCLUDES(mu_);
    void refusedLocked(const char* why) REQUIRES(mu_);

    const char* const what_;
    const int maxThreads_;
    const size_t maxWaiting_;
    Mutex mu_;
    CondVar idle_{&mu_};
    std::deque<std::function<void()>> waiting_ GUARDED_BY(mu_);
    int running_ GUARDED_BY(mu_) = 0;
    bool closed_ GUARDED_BY(mu_) = false;
    RepeatedReport refusals_ GUARDED_BY(mu_);
};

// The pools of the work that clients start: renames and client event scripts;
// synchronous control transfers. Nickname changes have their own (devices/).
DetachedPool& scriptPool();
DetachedPool& controlTransferPool();
// Closes or reopens every pool made so far (shutdown; a server run again).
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
