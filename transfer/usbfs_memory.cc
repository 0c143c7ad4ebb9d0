#include "transfer/usbfs_memory.h"

#include <algorithm>

namespace kestrun {

namespace {

constexpr size_t kHolderSlots = size_t{1} << 16;  // every connection id

}  // namespace

UsbfsMemoryShares::UsbfsMemoryShares() = default;

void UsbfsMemoryShares::setLimit(uint64_t bytes) {
    limit_ = bytes;
    usable_ = bytes - bytes / 3;
    significant_ = bytes / 64 > 0 ? bytes / 64 : 1;
    // Only a limit needs the counts (half a megabyte once).
    if (bytes != 0 && !slots_) slots_ = std::make_unique<Slot[]>(kHolderSlots);
}

uint64_t UsbfsMemoryShares::holders(uint64_t held) const {
    // Below 0 for a moment when one holder's give is counted before the take
    // it follows.
    const int64_t counted = significantHolders_.load(std::memory_order_relaxed);
    const uint64_t others = counted > 0 ? static_cast<uint64_t>(counted) : 0;
    return held >= significant_ ? (others > 0 ? others : 1) : others + 1;
}

void UsbfsMemoryShares::count(uint64_t before, uint64_t after) {
    const bool was = before >= significant_;
    const bool is = after >= significant_;
    if (is && !was) significantHolders_.fetch_add(1, std::memory_order_relaxed);
    if (was && !is) significantHolders_.fetch_sub(1, std::memory_order_relaxed);
    if (after != 0 && before == 0) allHolders_.fetch_add(1, std::memory_order_relaxed);
    if (before != 0 && after == 0) allHolders_.fetch_sub(1, std::memory_order_relaxed);
}

bool UsbfsMemoryShares::take(uint16_t holder, uint64_t bytes) {
    if (limit_ == 0 || bytes == 0) return true;
    if (holder == 0) {
        // The server's own: never refused, but what it holds is not free.
        total_.fetch_add(bytes, std::memory_order_relaxed);
        return true;
    }
    // Its own share first, claimed by exchange: the same connection's
    // transfers to other devices are charged at the same time.
    std::atomic<uint64_t>& mine = slots_[holder].held;
    uint64_t held = mine.load(std::memory_order_relaxed);
    uint64_t n = 0;
    do {
        n = holders(held);
        if (held + bytes > usable_ / n) return false;
    } while (!mine.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    // Every change is counted from the value it changed, so that changes of
    // the same holder at once count each crossing once.
    count(held, held + bytes);
    // Then the room left for one more, beside every holder however little it
    // holds (the asker is one now): small holders leave their share of E to
    // nobody, and a newcomer behind many of them must not keep a room for
    // one more as if they were not there. The exchange makes the check and
    // the charge one step, so that no two takes together pass the limit.
    const int64_t all = allHolders_.load(std::memory_order_relaxed);
    const uint64_t counted = all > 0 ? static_cast<uint64_t>(all) : 1;
    const uint64_t reserve = usable_ / (std::max(n, counted) + 1);
    uint64_t total = total_.load(std::memory_order_relaxed);
    do {
        if (total + bytes + reserve > limit_) {
            const uint64_t before = mine.fetch_sub(bytes, std::memory_order_relaxed);
            count(before, before - bytes);
            return false;
        }
    } while (!total_.compare_exchange_weak(total, total + bytes, std::memory_order_relaxed));
    return true;
}

void UsbfsMemoryShares::give(uint16_t holder, uint64_t bytes) {
    if (limit_ == 0 || bytes == 0) return;
    if (holder != 0) {
        const uint64_t before = slots_[holder].held.fetch_sub(bytes, std::memory_order_relaxed);
        count(before, before - bytes);
    }
    total_.fetch_sub(bytes, std::memory_order_relaxed);
}

uint64_t UsbfsMemoryShares::heldBy(uint16_t holder) const {
    if (!slots_) return 0;
    return slots_[holder].held.load(std::memory_order_relaxed);
}

uint64_t UsbfsMemoryShares::shareOf(uint16_t holder) const {
    return usable_ / holders(heldBy(holder));
}

}  // namespace kestrun
