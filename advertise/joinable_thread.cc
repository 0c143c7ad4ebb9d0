#include "advertise/joinable_thread.h"

#include <atomic>

namespace kestrun {
namespace {
// Starts left until the one that fails; 0: none fails.
std::atomic<int> startsUntilFailure{0};
}  // namespace

void JoinableThread::failStartForTesting(int nth) {
    startsUntilFailure.store(nth);
}

int JoinableThread::start(const char* name, std::function<void()> body) {
    if (created()) return 0;
    int left = startsUntilFailure.load();
    while (left > 0 && !startsUntilFailure.compare_exchange_weak(left, left - 1)) {
    }
    if (left == 1) return 0;
    return thread_.start(name, std::move(body)) == 0 ? 1 : 0;
}

}  // namespace kestrun
