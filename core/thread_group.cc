#include "core/thread_group.h"

#include <algorithm>
#include <cerrno>
#include <memory>

#include "core/thread.h"

namespace kestrun {

ThreadGroup::ThreadGroup(const char* what, int maxThreads, size_t maxWaiting)
    : what_(what), maxThreads_(std::max(maxThreads, 1)), maxWaiting_(maxWaiting) {}

ThreadGroup::~ThreadGroup() {
    stop();
}

int ThreadGroup::submit(std::function<void()> fn) {
    // The job a new thread starts with; NULL: it takes the front of the queue.
    std::unique_ptr<std::function<void()>> first;
    {
        MutexLock l(&mu_);
        if (closed_) return refusedLocked(-ESHUTDOWN, "the server is stopping");
        if (running_ >= maxThreads_) {
            if (waiting_.size() >= maxWaiting_) {
                return refusedLocked(-ENOBUFS, "too much of it waits");
            }
            waiting_.push_back(std::move(fn));
            return 1;
        }
        ++running_;
        // Work left waiting by a thread that could not be started goes first.
        if (waiting_.empty()) {
            first = std::make_unique<std::function<void()>>(std::move(fn));
        } else {
            waiting_.push_back(std::move(fn));
        }
    }
    std::function<void()>* handed = first.get();
    int r = Thread::startDetached([this, handed] { worker(handed); });
    if (r == 0) {
        (void)first.release();  // the thread's now
        return 1;
    }
    std::deque<std::function<void()>> dropped;
    MutexLock l(&mu_);
    --running_;
    // A thread that runs takes the work instead, when there is room for it.
    if (!closed_ && running_ > 0) {
        if (first == nullptr) return 1;
        if (waiting_.size() < maxWaiting_) {
            waiting_.push_back(std::move(*first));
            return 1;
        }
    }
    // Without a thread nothing takes what waits.
    if (running_ == 0) {
        dropped.swap(waiting_);
        changed_.signalAll();
    }
    return refusedLocked(r, "no thread could be started");
}

void ThreadGroup::worker(std::function<void()>* first) {
    std::function<void()> job;
    if (first != nullptr) {
        job = std::move(*first);
        delete first;
    }
    for (;;) {
        if (job) {
            job();
            // Its captures go before the thread leaves the count.
            job = nullptr;
        }
        MutexLock l(&mu_);
        if (waiting_.empty()) {
            // The last touch of the group: whoever waits may destroy it now.
            --running_;
            changed_.signalAll();
            return;
        }
        job = std::move(waiting_.front());
        waiting_.pop_front();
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
    std::deque<std::function<void()>> dropped;
    MutexLock l(&mu_);
    closed_ = true;
    dropped.swap(waiting_);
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
