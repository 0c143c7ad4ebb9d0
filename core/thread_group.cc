/*
 * Runs submitted jobs on detached threads started by Thread::startDetached, under one mutex that
 * guards the owner table, the turn queue and the counters. submit either reserves a slot and
 * starts a thread, or queues the job, using pushOutLocked when the queue is full. Each worker runs
 * its first job, then keeps taking queued jobs with takeLocked until none it may take is left.
 * Refused or dropped jobs are moved out under the lock and destroyed after it is released.
 */
#include "core/thread_group.h"

#include <algorithm>
#include <cerrno>
#include <memory>

#include "core/thread.h"

namespace kestrun {

ThreadGroup::ThreadGroup(const char* what, int maxThreads, size_t maxWaiting, int ownerThreads)
    : what_(what),
      maxThreads_(std::max(maxThreads, 1)),
      maxWaiting_(maxWaiting),
      ownerThreads_(std::max(ownerThreads, 1)) {}

ThreadGroup::~ThreadGroup() {
    stop();
}

namespace {

// A job pushed out of the queue, answered when this goes: declared before
// the lock is taken, after the lock is released.
struct PushedOut {
    std::function<void()> run;
    std::function<void()> dropped;
    // Clears run before calling dropped, so the pushed-out job's captures are gone before its
    // dropped callback runs.
    ~PushedOut() {
        run = nullptr;
        if (dropped) dropped();
    }
};

}  // namespace

int ThreadGroup::submit(uint64_t owner, std::function<void()> fn, std::function<void()> dropped) {
    {
        // Declared before the lock, so its destructor, which may run dropped, runs only after the
        // lock is released on every return from this block.
        PushedOut pushedOut;
        MutexLock l(&mu_);
        if (closed_) return refusedLocked(-ESHUTDOWN, "the server is stopping");
        Owner& o = owners_[owner];
        // The job waits when its owner already runs its share or the group runs maxThreads.
        // Otherwise it reserves its thread slot before the lock is left.
        if (o.running >= ownerThreads_ || running_ >= maxThreads_) {
            Job out;
            // With the queue full, a job enters only if another owner has at least two more jobs
            // waiting. The entry that owners_[owner] may just have created is removed again when
            // it holds nothing.
            if (waitingCount_ >= maxWaiting_ && !pushOutLocked(owner, &out)) {
                forgetIfIdleLocked(owner);
                return refusedLocked(-ENOBUFS, "too much of it waits");
            }
            if (out.run) {
                (void)refusedLocked(-ENOBUFS, "too much of it waits");
                pushedOut.run = std::move(out.run);
                pushedOut.dropped = std::move(out.dropped);
            }
            queueLocked(owner, Job{std::move(fn), std::move(dropped)});
            return 1;
        }
        ++running_;
        ++o.running;
    }
    auto first = std::make_unique<std::function<void()>>(std::move(fn));
    std::function<void()>* handed = first.get();
    int r = Thread::startDetached([this, owner, handed] { worker(owner, handed); });
    if (r == 0) {
        (void)first.release();  // the thread's now
        return 1;
    }
    // With no thread left, nothing would ever take the waiting jobs, so they are dropped and
    // waiters are woken. droppedAll is declared before the lock, so those jobs are destroyed after
    // it is released.
    std::deque<Job> droppedAll;
    MutexLock l(&mu_);
    --running_;
    --owners_[owner].running;
    // A thread that runs takes the work instead, when there is room for it.
    if (!closed_ && running_ > 0 && waitingCount_ < maxWaiting_) {
        queueLocked(owner, Job{std::move(*first), std::move(dropped)});
        return 1;
    }
    // Without a thread nothing takes what waits.
    if (running_ == 0) {
        dropWaitingLocked(&droppedAll);
        changed_.signalAll();
    }
    forgetIfIdleLocked(owner);
    return refusedLocked(r, "no thread could be started");
}

void ThreadGroup::queueLocked(uint64_t owner, Job job) {
    std::deque<Job>& waiting = owners_[owner].waiting;
    // An owner joins the turn queue only when its first job starts waiting, so it appears there at
    // most once.
    if (waiting.empty()) turns_.push_back(owner);
    waiting.push_back(std::move(job));
    ++waitingCount_;
}

bool ThreadGroup::pushOutLocked(uint64_t owner, Job* out) {
    size_t own = owners_[owner].waiting.size();
    uint64_t longest = owner;
    size_t most = own;
    for (uint64_t id : turns_) {
        size_t n = owners_[id].waiting.size();
        if (n > most) {
            most = n;
            longest = id;
        }
    }
    // One more would only trade places.
    if (most <= own + 1) return false;
    std::deque<Job>& waiting = owners_[longest].waiting;
    *out = std::move(waiting.back());
    waiting.pop_back();
    --waitingCount_;
    return true;
}

bool ThreadGroup::takeLocked(uint64_t* owner, std::function<void()>* job) {
    for (auto it = turns_.begin(); it != turns_.end(); ++it) {
        Owner& o = owners_[*it];
        if (o.running >= ownerThreads_) continue;
        uint64_t id = *it;
        *job = std::move(o.waiting.front().run);
        o.waiting.pop_front();
        --waitingCount_;
        ++o.running;
        turns_.erase(it);
        // Its next job, if any, after the others' turns.
        if (!o.waiting.empty()) turns_.push_back(id);
        *owner = id;
        return true;
    }
    return false;
}

void ThreadGroup::forgetIfIdleLocked(uint64_t owner) {
    auto it = owners_.find(owner);
    if (it != owners_.end() && it->second.running == 0 && it->second.waiting.empty()) {
        owners_.erase(it);
    }
}

void ThreadGroup::dropWaitingLocked(std::deque<Job>* out) {
    for (auto it = owners_.begin(); it != owners_.end();) {
        for (Job& job : it->second.waiting) out->push_back(std::move(job));
        it->second.waiting.clear();
        if (it->second.running == 0) {
            it = owners_.erase(it);
        } else {
            ++it;
        }
    }
    turns_.clear();
    waitingCount_ = 0;
}

void ThreadGroup::worker(uint64_t owner, std::function<void()>* first) {
    std::function<void()> job = std::move(*first);
    delete first;
    for (;;) {
        job();
        // Its captures go before the thread leaves the count.
        job = nullptr;
        MutexLock l(&mu_);
        --owners_[owner].running;
        uint64_t done = owner;
        // takeLocked may switch owner to the owner of the next job, so the finished owner is saved
        // first and is forgotten only after its running count has dropped.
        bool more = takeLocked(&owner, &job);
        forgetIfIdleLocked(done);
        if (!more) {
            // The last touch of the group: whoever waits may destroy it now.
            --running_;
            changed_.signalAll();
            return;
        }
    }
}

int ThreadGroup::refusedLocked(int result, const char* why) {
    if (what_ == nullptr) return result;
    // A refusal repeats as fast as a client sends.
    unsigned unreported = 0;
    if (refusals_.admit(std::chrono::steady_clock::now(), &unreported)) {
        logWarning("Warning, refusing %s: %s (%u more refused since the last report)", what_, why,
                   unreported);
    }
    return result;
}

void ThreadGroup::close() {
    // Dropped jobs are destroyed after the lock is released, because dropped is declared before
    // it. Jobs that are already running go on.
    std::deque<Job> dropped;
    MutexLock l(&mu_);
    closed_ = true;
    dropWaitingLocked(&dropped);
    changed_.signalAll();
}

void ThreadGroup::stop() {
    close();
    waitIdle();
}

void ThreadGroup::reopen() {
    MutexLock l(&mu_);
    closed_ = false;
}

bool ThreadGroup::waitIdle(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock l(&mu_);
    while (!idleLocked()) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        // Rounds the remaining time up, so the wait does not end just short of the deadline and go
        // round the loop again.
        changed_.waitFor(&mu_, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    }
    return true;
}

void ThreadGroup::waitIdle() {
    MutexLock l(&mu_);
    while (!idleLocked()) changed_.wait(&mu_);
}

int ThreadGroup::running() {
    MutexLock l(&mu_);
    return running_;
}

bool ThreadGroup::pause(std::chrono::milliseconds delay) {
    auto deadline = std::chrono::steady_clock::now() + delay;
    MutexLock l(&mu_);
    while (!closed_) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return true;
        changed_.waitFor(&mu_, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    }
    return false;
}

}  // namespace kestrun
