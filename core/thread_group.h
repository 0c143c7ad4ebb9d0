// ThreadGroup: the daemon's detached work, counted, bounded and closable,
// with a queue behind its threads.
//
// Up to maxThreads threads run at once; up to maxWaiting more jobs wait for
// one of them, and beyond that work is refused. A thread ends when nothing
// it may take waits. The threads are
// detached, so that a shutdown may give up on one that hangs in a script or a
// device, but counted, so that the owner waits for them (waitIdle, stop)
// before what they use goes. The
// group must outlive its threads: the destructor stops it, and a group whose
// work may still be ending when the process exits is never destroyed.
//
// Work belongs to an owner (a client, a connection; 0 for work submitted
// without one).
// One owner's work runs in the order it was submitted, on at most
// ownerThreads of the threads, so that an owner whose work hangs holds only
// its own share; the owners' waiting work is taken in turn. When the queue
// is full, the owner with the most waiting makes room: a job of an owner
// with fewer waiting pushes that owner's newest one out, so one owner cannot
// keep the others' work out by filling the queue.
//
// Work that is refused or dropped is destroyed on the caller's thread, outside
// the group's lock. Any thread may call any member; the group's own work may
// call submit and pause.
#pragma once

#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>

#include "core/log.h"
#include "core/mutex.h"

namespace kestrun {

class ThreadGroup {
  public:
    // No limit on the threads: each job gets one (with maxWaiting 0).
    static constexpr int kUnbounded = INT_MAX;

    // what names the work in the refusal warnings ("Warning, refusing what:
    // ..."), logged at most once an interval; NULL: refusals are only
    // returned. maxThreads and ownerThreads are at least 1. Nothing starts
    // until submit.
    ThreadGroup(const char* what, int maxThreads, size_t maxWaiting, int ownerThreads = kUnbounded);
    ~ThreadGroup();
    ThreadGroup(const ThreadGroup&) = delete;
    ThreadGroup& operator=(const ThreadGroup&) = delete;

    // 1 when fn runs now or after the work before it. Otherwise fn is dropped
    // and the result is -ESHUTDOWN once closed, -ENOBUFS when maxThreads run
    // and maxWaiting wait, or the -errno of the thread the system refused
    // when no running thread has room to take fn instead. An owner with at
    // least as many jobs waiting as any other is refused when the queue is
    // full.
    [[nodiscard]] int submit(std::function<void()> fn) EXCLUDES(mu_) {
        return submit(0, std::move(fn), nullptr);
    }
    // The same for owner's work. dropped (may be empty) runs instead of fn,
    // on the thread of the submit that pushed fn out of the full queue (and
    // logged it as a refusal); work that close drops is only destroyed.
    [[nodiscard]] int submit(uint64_t owner, std::function<void()> fn,
                             std::function<void()> dropped) EXCLUDES(mu_);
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
    struct Job {
        std::function<void()> run;
        std::function<void()> dropped;
    };
    // An owner's share: kept while it has work running or waiting.
    struct Owner {
        int running = 0;
        std::deque<Job> waiting;
    };

    void worker(uint64_t owner, std::function<void()>* first) EXCLUDES(mu_);
    // The next job a thread may take, in the owners' turn: false when every
    // owner with work waiting runs its share already.
    bool takeLocked(uint64_t* owner, std::function<void()>* job) REQUIRES(mu_);
    void queueLocked(uint64_t owner, Job job) REQUIRES(mu_);
    // Takes the newest job of the owner with the most waiting when it has
    // more than one more than owner; false when none has.
    bool pushOutLocked(uint64_t owner, Job* out) REQUIRES(mu_);
    void forgetIfIdleLocked(uint64_t owner) REQUIRES(mu_);
    // Moves every waiting job to out.
    void dropWaitingLocked(std::deque<Job>* out) REQUIRES(mu_);
    // Logs the refusal (when the group has a name); returns result.
    int refusedLocked(int result, const char* why) REQUIRES(mu_);
    bool idleLocked() const REQUIRES(mu_) { return running_ == 0 && waitingCount_ == 0; }

    const char* const what_;
    const int maxThreads_;
    const size_t maxWaiting_;
    const int ownerThreads_;
    Mutex mu_;
    // A thread ended, the group closed, or it has no work left.
    CondVar changed_{&mu_};
    std::map<uint64_t, Owner> owners_ GUARDED_BY(mu_);
    // The owners with work waiting, the next to be served first.
    std::deque<uint64_t> turns_ GUARDED_BY(mu_);
    size_t waitingCount_ GUARDED_BY(mu_) = 0;
    int running_ GUARDED_BY(mu_) = 0;
    bool closed_ GUARDED_BY(mu_) = false;
    RepeatedReport refusals_ GUARDED_BY(mu_);
};

}  // namespace kestrun
