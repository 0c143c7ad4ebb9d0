// UsbfsMemoryShares: how much of the kernel's usbfs memory each connection
// may have in flight.
//
// usbfs charges every URB's buffer (or, with zero copy, the mapping it lies
// in) and its own records against one limit, usbfs_memory_mb, shared by
// every device and every holder; past it, submissions fail -ENOMEM. Left
// alone, one client's URBs waiting on an idle device could take all of it
// and every other client's transfers would fail. So the engine charges each
// transfer's usbfs cost to the connection it was accepted for while its URBs
// are in flight, and refuses one that would take the connection past its
// share:
//
//   share = limit / (n + 1), n = connections with memory in flight, the
//   requesting one included.
//
// A connection alone may use half; whatever the connections in flight hold
// within their shares, a share's worth stays free for one that has nothing
// in flight yet, and a connection above its share (after others came) gets
// nothing more until its own transfers complete. A refused transfer is
// answered as usbfs answers one it has no memory for (-ENOMEM), so only the
// connection past its share notices. The server's own requests (holder 0)
// and a limit of 0 (unknown, or the kernel's "no limit") are never refused.
// Any thread.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "core/mutex.h"

namespace kestrun {

class UsbfsMemoryShares {
  public:
    // bytes 0: nothing is refused. Before any transfer (the engine's
    // configure).
    void setLimit(uint64_t bytes) EXCLUDES(mu_);
    // Charges bytes to holder; false (nothing charged) when that would pass
    // its share.
    [[nodiscard]] bool take(uint16_t holder, uint64_t bytes) EXCLUDES(mu_);
    // Gives back what take charged.
    void give(uint16_t holder, uint64_t bytes) EXCLUDES(mu_);
    uint64_t heldBy(uint16_t holder) EXCLUDES(mu_);
    // holder's share now.
    uint64_t shareOf(uint16_t holder) EXCLUDES(mu_);

  private:
    uint64_t shareLocked(uint16_t holder) const REQUIRES(mu_);

    Mutex mu_;
    uint64_t limit_ GUARDED_BY(mu_) = 0;
    // Only connections with something in flight.
    std::unordered_map<uint16_t, uint64_t> held_ GUARDED_BY(mu_);
};

// What usbfs charges for a URB beyond its data: its own records (the async
// block and the URB) and, for isochronous URBs, each packet's descriptors.
constexpr uint64_t kUsbfsUrbOverhead = 512;
constexpr uint64_t kUsbfsIsoPacketOverhead = 32;

}  // namespace kestrun
