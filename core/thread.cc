/*
 * Starts pthreads for Thread. start makes one joinable thread per object and startDetached makes
 * detached ones for ThreadGroup; both build attributes with makeAttributes and enter the body
 * through trampoline. The name and body reach the new thread in a heap StartArgs that trampoline
 * frees, or that the caller frees when pthread_create fails. Errors come back as negative errno
 * values, never as exceptions.
 */
#include "core/thread.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace kestrun {

namespace {
struct StartArgs {
    std::string name;
    std::function<void()> body;
};

// Starts left until the one that fails; 0: none fails.
std::atomic<int> startsUntilFailure{0};

// Counts down with a compare-and-swap loop so that concurrent starts each take one step, and only
// the start that moves the count from 1 to 0 fails. With nth 2, the first call moves 2 to 1 and
// succeeds, the second moves 1 to 0 and fails, and later calls see 0.
bool failThisStart() {
    int left = startsUntilFailure.load();
    while (left > 0 && !startsUntilFailure.compare_exchange_weak(left, left - 1)) {
    }
    return left == 1;
}
}  // namespace

void Thread::failStartForTesting(int nth) {
    startsUntilFailure.store(nth);
}

void* Thread::trampoline(void* arg) {
    auto* args = static_cast<StartArgs*>(arg);
    // The kernel keeps at most 15 characters of a thread name, so a longer name is cut instead of
    // being rejected.
    if (!args->name.empty()) pthread_setname_np(pthread_self(), args->name.substr(0, 15).c_str());
    std::function<void()> body = std::move(args->body);
    delete args;
    body();
    return nullptr;
}

int Thread::makeAttributes(pthread_attr_t* attr, bool detached, size_t stackSize) {
    int err = pthread_attr_init(attr);
    if (err != 0) return -err;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t size = std::max<size_t>(stackSize, PTHREAD_STACK_MIN);
    // Rounds up to whole pages: with 4096-byte pages, a request of 5000 bytes becomes 8192.
    size = (size + page - 1) / page * page;
    err = pthread_attr_setstacksize(attr, size);
    if (err == 0 && detached) err = pthread_attr_setdetachstate(attr, PTHREAD_CREATE_DETACHED);
    if (err != 0) pthread_attr_destroy(attr);
    return -err;
}

int Thread::start(const char* name, std::function<void()> body, size_t stackSize) {
    if (started_) return -EBUSY;  // one thread per owner
    if (failThisStart()) return -EAGAIN;
    pthread_attr_t attr;
    int err = makeAttributes(&attr, false, stackSize);
    if (err != 0) return err;
    auto* args = new StartArgs{name != nullptr ? name : "", std::move(body)};
    err = pthread_create(&thread_, &attr, &Thread::trampoline, args);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        delete args;
        return -err;
    }
    started_ = true;
    return 0;
}

int Thread::startDetached(std::function<void()> body) {
    if (failThisStart()) return -EAGAIN;
    pthread_attr_t attr;
    int err = makeAttributes(&attr, true, kDefaultStackSize);
    if (err != 0) return err;
    auto* args = new StartArgs{"", std::move(body)};
    pthread_t thread;
    err = pthread_create(&thread, &attr, &Thread::trampoline, args);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        delete args;
        return -err;
    }
    return 0;
}

void Thread::join() {
    if (!started_) return;
    pthread_join(thread_, nullptr);
    started_ = false;
}

}  // namespace kestrun
