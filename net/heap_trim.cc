#include "net/heap_trim.h"

#include <malloc.h>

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

void HeapTrim::trimHeapAfterBurst() {
    if (stopped_.load(std::memory_order_relaxed)) return;
    if (freedSinceTrim_.load(std::memory_order_relaxed) < kTrimAfterBytes) return;
    if (freedSinceTrim_.exchange(0, std::memory_order_relaxed) < kTrimAfterBytes) return;
    malloc_trim(0);
}

void HeapTrim::trimHeap() {
    if (stopped_.load(std::memory_order_relaxed)) return;
    malloc_trim(0);
}

}  // namespace kestrun
