#include "transfer/usbfs_memory.h"

namespace kestrun {

void UsbfsMemoryShares::setLimit(uint64_t bytes) {
    MutexLock l(&mu_);
    limit_ = bytes;
}

uint64_t UsbfsMemoryShares::shareLocked(uint16_t holder) const {
    const uint64_t n = held_.size() + (held_.count(holder) == 0 ? 1 : 0);
    return limit_ / (n + 1);
}

bool UsbfsMemoryShares::take(uint16_t holder, uint64_t bytes) {
    if (holder == 0) return true;
    MutexLock l(&mu_);
    if (limit_ == 0) return true;
    auto it = held_.find(holder);
    const uint64_t held = it != held_.end() ? it->second : 0;
    if (held + bytes > shareLocked(holder)) return false;
    if (bytes == 0) return true;
    held_[holder] = held + bytes;
    return true;
}

void UsbfsMemoryShares::give(uint16_t holder, uint64_t bytes) {
    if (holder == 0 || bytes == 0) return;
    MutexLock l(&mu_);
    auto it = held_.find(holder);
    if (it == held_.end()) return;
    if (it->second <= bytes) {
        held_.erase(it);
    } else {
        it->second -= bytes;
    }
}

uint64_t UsbfsMemoryShares::heldBy(uint16_t holder) {
    MutexLock l(&mu_);
    auto it = held_.find(holder);
    return it != held_.end() ? it->second : 0;
}

uint64_t UsbfsMemoryShares::shareOf(uint16_t holder) {
    MutexLock l(&mu_);
    return shareLocked(holder);
}

}  // namespace kestrun
