#include "advertise/joinable_thread.h"

#include <atomic>

namespace kestrun {
namespace {
// Starts left until the one that fails; 0: none fails.
std::atomic<int> startsUntilFailure{0};
}  // namespace

void JoinableThread::failStartForTesting(int nth) { startsUntilFailure.store(nth); }

int JoinableThread::start(std::function<void()> body) {
    if (created_) return 0;
    int left = startsUntilFailure.load();
    while (left > 0 && !startsUntilFailure.compare_exchange_weak(left, left - 1)) {
    }
    if (left == 1) return 0;
    body_ = std::move(body);
    if (pthread_create(&handle_, nullptr, trampoline, this) != 0) {
        body_ = nullptr;
        return 0;
    }
    created_ = true;
    return 1;
}

void JoinableThread::join() {
    if (!created_) return;
    pthread_join(handle_, nullptr);
    created_ = false;
    body_ = nullptr;
}

void* JoinableThread::trampoline(void* arg) {
    static_cast<JoinableThread*>(arg)->body_();
    return nullptr;
}

}  // namespace kestrun
