// ThreadGroup: the daemon's detached work, counted, bounded and closable,
// with a queue behind its threads.
//
// Up to maxThreads threads run at once, each taking the work in the order it
// was submitted; up to maxWaiting more jobs wait for one of them, and beyond
// that work is refused. A thread ends when nothing waits. The threads are
// detached, so that a shutdown may give up on one that hangs in a script or a
// device, but counted, so that the owner waits for them (waitIdle, stop)
// before what they use goes. The
// group must outlive its threads: the destructor stops it, and a group whose
// work may still be ending when the process exits is never destroyed.
//
// Work that is refused or dropped is destroyed on the caller's thread, outside
// the group's lock. Any thread may call any member; the group's own work may
// call submit and pause.
#pragma once

#include <chrono>
#include <climits>
#include <cstddef>
#include <deque>
#include <functional>

#include "core/log.h"
#include "core/mutex.h"

namespace kestrun {

class ThreadGroup {
  public:
    // No limit on the threads: each job gets one (with maxWaiting 0).
    static constexpr int kUnbounded = INT_MAX;

    // what names the work in the refusal warnings ("Warning, refusing what:
    // ..."), logged at most once an interval; NULL: refusals are only
    // returned. maxThreads is at least 1. Nothing starts until submit.
    ThreadGroup(const char* what, int maxThreads, size_t maxWaiting);
    ~ThreadGroup();
    ThreadGroup(const ThreadGroup&) = delete;
    ThreadGroup& operator=(const ThreadGroup&) = delete;

    // 1 when fn runs now or after the work before it. Otherwise fn is dropped
    // and the result is -ESHUTDOWN once closed, -ENOBUFS when maxThreads run
    // and maxWaiting wait, or the -errno of the thread the system refused
    // when no running thread has room to take fn instead.
    [[nodiscard]] int submit(std::function<void()> fn) EXCLUDES(mu_);
    // Refuses new work until reopen, drops the work still waiting and cuts
    // every pause short; what runs goes on. Returns at once.
    void close() EXCLUDES(mu_);
    // close, then waits until no thread of the group is left.
    void stop() EXCLUDES(mu_);
    void reopen() EXCLUDES(mu_);
    // Waits until no work waits or runs and every thread has left the group;
    // false at the time-out.
    bool waitIdle(std::chrono::milliseconds timeout) EXCLUDES(mu_);
    void waitIdle() EXCLUDES(mu_);
    // The threads that run now.
    int running() EXCLUDES(mu_);

    // For the group's work: sleeps for delay; true after the full delay, false
    // when the group is (or becomes) closed.
    bool pause(std::chrono::milliseconds delay) EXCLUDES(mu_);

  private:
    void worker(std::function<void()>* first) EXCLUDES(mu_);
    // Logs the refusal (when the group has a name); returns result.
    int refusedLocked(int result, const char* why) REQUIRES(mu_);
    bool idleLocked() const REQUIRES(mu_) { return running_ == 0 && waiting_.empty(); }

    const char* const what_;
    const int maxThreads_;
    const size_t maxWaiting_;
    Mutex mu_;
    // A thread ended, the group closed, or it has no work left.
    CondVar changed_{&mu_};
    std::deque<std::function<void()>> waiting_ GUARDED_BY(mu_);
    int running_ GUARDED_BY(mu_) = 0;
    bool closed_ GUARDED_BY(mu_) = false;
    RepeatedReport refusals_ GUARDED_BY(mu_);
};

}  // namespace kestrun
