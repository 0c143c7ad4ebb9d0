#include "net/heap_trim.h"

#include <malloc.h>

#include <chrono>

namespace kestrun {

namespace {

// Before main, so before any thread has a heap of its own: a thread created
// later would keep allocating from the heap it was given.
[[gnu::constructor]] void useOneHeap() {
    (void)mallopt(M_ARENA_MAX, 1);
}

}  // namespace

void HeapTrim::messagesFreed(size_t bytes) {
    freedSinceTrim_.fetch_add(bytes, std::memory_order_relaxed);
}

namespace {

int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The ping sender's tick.
constexpr int64_t kTickMs = 1000;

}  // namespace

void HeapTrim::trimHeapAfterBurst() {
    if (stopped_.load(std::memory_order_relaxed)) return;
    if (freedSinceTrim_.load(std::memory_order_relaxed) < kTrimAfterBytes &&
        !removedSinceTrim_.load(std::memory_order_relaxed)) {
        return;
    }
    trimOncePerTick();
}

void HeapTrim::connectionRemoved(bool listEmpty) {
    if (stopped_.load(std::memory_order_relaxed)) return;
    if (listEmpty) {
        lastTrimMs_.store(steadyMs(), std::memory_order_relaxed);
        removedSinceTrim_.store(false, std::memory_order_relaxed);
        freedSinceTrim_.store(0, std::memory_order_relaxed);
        malloc_trim(0);
        return;
    }
    removedSinceTrim_.store(true, std::memory_order_relaxed);
    trimOncePerTick();
}

void HeapTrim::trimOncePerTick() {
    const int64_t now = steadyMs();
    int64_t last = lastTrimMs_.load(std::memory_order_relaxed);
    if (now - last < kTickMs) return;
    // One caller wins the tick.
    if (!lastTrimMs_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
    removedSinceTrim_.store(false, std::memory_order_relaxed);
    freedSinceTrim_.store(0, std::memory_order_relaxed);
    malloc_trim(0);
}

}  // namespace kestrun
