// Annotated mutex, scoped lock and condition variable used by every subsystem.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "core/thread_annotations.h"

namespace kestrun {

class CAPABILITY("mutex") Mutex {
  public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { mu_.lock(); }
    void unlock() RELEASE() { mu_.unlock(); }
    bool tryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
    void assertHeld() const {}

  private:
    friend class CondVar;
    std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->lock(); }
    ~MutexLock() RELEASE() { mu_->unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

  private:
    Mutex* const mu_;
};

// Reader/writer lock, for handles that many threads use and one closes.
class CAPABILITY("shared_mutex") SharedMutex {
  public:
    void lock() ACQUIRE() { mu_.lock(); }
    void unlock() RELEASE() { mu_.unlock(); }
    void lockShared() ACQUIRE_SHARED() { mu_.lock_shared(); }
    void unlockShared() RELEASE_SHARED() { mu_.unlock_shared(); }

  private:
    std::shared_mutex mu_;
};

class SCOPED_CAPABILITY SharedLock {
  public:
    explicit SharedLock(SharedMutex* mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_->lockShared(); }
    ~SharedLock() RELEASE() { mu_->unlockShared(); }
    SharedLock(const SharedLock&) = delete;
    SharedLock& operator=(const SharedLock&) = delete;

  private:
    SharedMutex* const mu_;
};

// A condition on one mutex, the one given at construction. The waits take
// that mutex again so that the analysis can check the caller holds it (it
// cannot tie a member mutex to the caller's); passing another one aborts.
class CondVar {
  public:
    explicit CondVar(Mutex* mu) : mu_(mu) {}
    CondVar(const CondVar&) = delete;
    CondVar& operator=(const CondVar&) = delete;

    // Releases mu while blocked; it is held again on return.
    void wait(Mutex* mu) REQUIRES(mu) {
        std::unique_lock<std::mutex> lk(own(mu), std::adopt_lock);
        cv_.wait(lk);
        lk.release();
    }
    // Returns false when the time-out passed.
    bool waitFor(Mutex* mu, std::chrono::milliseconds timeout) REQUIRES(mu) {
        std::unique_lock<std::mutex> lk(own(mu), std::adopt_lock);
        bool signalled = cv_.wait_for(lk, timeout) == std::cv_status::no_timeout;
        lk.release();
        return signalled;
    }
    // Waits until deadline at the latest (no rounding: a waiter never wakes
    // early to wait again for a fraction of a millisecond). Returns false
    // when the deadline passed.
    bool waitUntil(Mutex* mu, std::chrono::steady_clock::time_point deadline) REQUIRES(mu) {
        std::unique_lock<std::mutex> lk(own(mu), std::adopt_lock);
        bool signalled = cv_.wait_until(lk, deadline) == std::cv_status::no_timeout;
        lk.release();
        return signalled;
    }
    void signal() { cv_.notify_one(); }
    void signalAll() { cv_.notify_all(); }

  private:
    std::mutex& own(Mutex* mu) const {
        if (mu != mu_) std::abort();
        return mu_->mu_;
    }

    Mutex* const mu_;
    std::condition_variable cv_;
};

}  // namespace kestrun
