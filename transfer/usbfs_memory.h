// UsbfsMemoryShares: how much of the kernel's usbfs memory each connection
// may have in flight.
//
// usbfs charges every URB's buffer (or, with zero copy, the mapping it lies
// in) and its own records against one limit L, usbfs_memory_mb, shared by
// every device and every holder; past it, submissions fail -ENOMEM. Left
// alone, one client's URBs waiting on an idle device could take all of it
// and every other client's transfers would fail. So the engine charges each
// transfer's usbfs cost to the connection it was accepted for while its URBs
// are in flight, and admits b more bytes for a connection only when
//
//   held + b <= E / n            (its own share), and
//   free - b >= E / (m + 1)      (a share left for one more connection),
//
// where E = L - L / 3 is what clients may use together, free is L less
// everything charged, n counts the connections that hold a significant
// amount (at least L / 64) and m every connection that holds anything, the
// asker included in both. A connection alone, or beside clients that hold a
// few kilobytes (a mouse's waiting interrupt IN), may have E in flight (42
// MiB of the 64 MiB the server sets: an OUT and an IN of 16 MiB together);
// one that holds little counts nobody's share down, but it is one more
// holder beside whom a newcomer needs room: the room kept for one more
// shrinks with every holder, so many small holders (42 of just under 1 MiB)
// leave what they do not use to the next connection instead of keeping half
// of E free for good. Every admission leaves free memory for a newcomer, so
// what is admitted never passes the limit, and a newcomer behind n holders
// that took all they could still finds E / (n + 1) - E / (n + 2) (3.5 MiB
// behind two). A connection above its share (after others came) gets
// nothing more until its own transfers complete.
//
// A refused transfer is answered as usbfs answers one it has no memory for
// (-ENOMEM), so only the connection past its share notices. The server's own
// requests (holder 0) are charged to what is free but never refused, and a
// limit of 0 (unknown, or the kernel's "no limit") refuses nothing.
//
// Any thread, without a lock: the total and each connection's count are
// atomics (a connection's by its id, one slot each), and a take claims its
// bytes by compare-and-swap, so that two takes at once never both pass the
// limit. A connection's count of significant holders may lag a take made at
// the same moment by another one: its own share is then a little larger,
// never the free memory it leaves.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace kestrun {

class UsbfsMemoryShares {
  public:
    UsbfsMemoryShares();
    UsbfsMemoryShares(const UsbfsMemoryShares&) = delete;
    UsbfsMemoryShares& operator=(const UsbfsMemoryShares&) = delete;

    // bytes 0: nothing is refused. Before any transfer (the engine's
    // configure).
    void setLimit(uint64_t bytes);
    // Charges bytes to holder; false (nothing charged) when the rule above
    // refuses them.
    [[nodiscard]] bool take(uint16_t holder, uint64_t bytes);
    // Gives back what take charged.
    void give(uint16_t holder, uint64_t bytes);
    uint64_t heldBy(uint16_t holder) const;
    // Everything charged, the server's own included.
    uint64_t heldByAll() const { return total_.load(std::memory_order_relaxed); }
    // holder's own share now (E / n).
    uint64_t shareOf(uint16_t holder) const;

  private:
    struct Slot {
        std::atomic<uint64_t> held{0};
    };
    // n for holder, which holds held now.
    uint64_t holders(uint64_t held) const;
    void count(uint64_t before, uint64_t after);

    // Written before any transfer, then only read.
    uint64_t limit_ = 0;
    uint64_t usable_ = 0;       // E
    uint64_t significant_ = 1;  // what makes a holder count

    std::atomic<uint64_t> total_{0};
    // Holders at or above significant_, and holders of anything (each for a
    // moment off, either way, while changes of one holder cross at once).
    std::atomic<int64_t> significantHolders_{0};
    std::atomic<int64_t> allHolders_{0};
    // One per connection id.
    std::unique_ptr<Slot[]> slots_;
};

// What usbfs charges for a URB beyond its data (drivers/usb/core/devio.c,
// proc_do_submiturb): its own records (the async block and the URB, about
// 300 bytes on a 64-bit kernel, and a control URB's 8-byte setup copy), each
// isochronous packet's descriptor (16 bytes), and, for a bulk URB split into
// a scatter list, one entry (32 bytes on a 64-bit kernel) per 16 KiB. Each is
// rounded up, so that the estimate is never below the kernel's own.
constexpr uint64_t kUsbfsUrbOverhead = 512;
constexpr uint64_t kUsbfsIsoPacketOverhead = 32;
constexpr uint64_t kUsbfsScatterEntryOverhead = 32;
constexpr uint64_t kUsbfsScatterEntryBytes = 16384;

}  // namespace kestrun
