// Memory after a burst. Left to itself the allocator gives threads heaps of
// their own and keeps what large messages leave free in each, up to tens of
// megabytes apiece, and malloc_trim cannot shrink those heaps' tops. The
// server allocates from the one main heap instead (set before main runs), and
// every connection's ping sender calls trimHeapAfterBurst once a tick: the
// first to see that more than kTrimAfterBytes of messages were freed since the
// last trim, or that a connection was removed, gives the free pages back, so a
// burst leaves no high mark behind a tick after its end. Each trim walks the
// whole heap under the allocator's lock, so it runs at most once a tick
// however fast connections come and go; the removal of the last connection,
// which no tick follows, trims at once. Large messages keep the allocator's
// reuse of freed blocks while traffic flows (no page faults per message).
//
// One HeapTrim belongs to the connection list; its connections' threads count
// what they free into it. Any thread, no lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kestrun {

constexpr size_t kTrimAfterBytes = size_t{1} << 20;

class HeapTrim {
  public:
    // Bytes of messages a connection released.
    void messagesFreed(size_t bytes);
    // Gives the free pages back when more than kTrimAfterBytes were freed since
    // the last trim.
    void trimHeapAfterBurst();
    // After a connection's removal: the free pages go back at the next tick,
    // or now when none was given back for a tick or listEmpty (unless
    // trimming stopped).
    void connectionRemoved(bool listEmpty);
    // From the shutdown on, nothing is given back: the process gives it all
    // back at once, and each trim walks the whole heap under the allocator's
    // lock, and costs every CPU a TLB flush per range it gives back.
    void stopTrimming() { stopped_.store(true, std::memory_order_relaxed); }

  private:
    // Gives the free pages back unless that was done less than a tick ago.
    void trimOncePerTick();

    std::atomic<size_t> freedSinceTrim_{0};
    std::atomic<bool> removedSinceTrim_{false};
    // steady_clock milliseconds of the last trim.
    std::atomic<int64_t> lastTrimMs_{INT64_MIN / 2};
    std::atomic<bool> stopped_{false};
};

}  // namespace kestrun
