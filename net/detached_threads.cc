#include "net/detached_threads.h"

#include <pthread.h>

namespace kestrun {

namespace {

bool waitUntil(CondVar& cv, Mutex* mu, std::chrono::steady_clock::time_point deadline)
    REQUIRES(mu) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    cv.waitFor(mu, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
    return true;
}

Mutex gDetachedMu;
CondVar gDetachedDone{&gDetachedMu};
int gDetachedCount GUARDED_BY(gDetachedMu) = 0;

void finished() {
    MutexLock l(&gDetachedMu);
    if (--gDetachedCount == 0) gDetachedDone.signalAll();
}

void* runDetached(void* arg) {
    auto* body = static_cast<std::function<void()>*>(arg);
    (*body)();
    delete body;
    finished();
    return nullptr;
}

}  // namespace

void startDetached(std::function<void()> fn) {
    {
        MutexLock l(&gDetachedMu);
        ++gDetachedCount;
    }
    auto* body = new std::function<void()>(std::move(fn));
    pthread_t thread;
    int err = pthread_create(&thread, nullptr, runDetached, body);
    if (err == 0) {
        pthread_detach(thread);
        return;
    }
    // Not reported: the one-shot work is dropped.
    delete body;
    finished();
}

bool waitDetachedThreads(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock l(&gDetachedMu);
    while (gDetachedCount > 0) {
        if (!waitUntil(gDetachedDone, &gDetachedMu, deadline)) return false;
    }
    return true;
}

int detachedThreadCount() {
    MutexLock l(&gDetachedMu);
    return gDetachedCount;
}

bool StopEvent::sleepFor(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock l(&mu_);
    while (!set_) {
        if (!waitUntil(cv_, &mu_, deadline)) return false;
    }
    return true;
}

void StopEvent::set() {
    MutexLock l(&mu_);
    set_ = true;
    cv_.signalAll();
}

bool StopEvent::isSet() {
    MutexLock l(&mu_);
    return set_;
}

}  // namespace kestrun
