// Memory after a burst. Left to itself the allocator gives threads heaps of
// their own and keeps what large messages leave free in each, up to tens of
// megabytes apiece, and malloc_trim cannot shrink those heaps' tops. The
// server allocates from the one main heap instead (set before main runs), and
// every connection's ping sender calls trimHeapAfterBurst once a tick: the
// first to see that more than kTrimAfterBytes of messages were freed since the
// last trim gives the free pages back, so a burst leaves no high mark behind
// a tick after its end. Large messages keep the allocator's reuse of freed
// blocks while traffic flows (no page faults per message).
//
// One HeapTrim belongs to the connection list; its connections' threads count
// what they free into it. Any thread, no lock.
#pragma once

#include <atomic>
#include <cstddef>

namespace kestrun {

constexpr size_t kTrimAfterBytes = size_t{1} << 20;

class HeapTrim {
  public:
    // Bytes of messages a connection released.
    void messagesFreed(size_t bytes);
    // Gives the free pages back when more than kTrimAfterBytes were freed since
    // the last trim.
    void trimHeapAfterBurst();
    // Gives the free pages back now (after a connection's removal), unless
    // trimming stopped.
    void trimHeap();
    // From the shutdown on, nothing is given back: the process gives it all
    // back at once, and each trim walks the whole heap under the allocator's
    // lock, and costs every CPU a TLB flush per range it gives back.
    void stopTrimming() { stopped_.store(true, std::memory_order_relaxed); }

  private:
    std::atomic<size_t> freedSinceTrim_{0};
    std::atomic<bool> stopped_{false};
};

}  // namespace kestrun
