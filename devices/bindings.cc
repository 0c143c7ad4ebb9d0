/*
 * One vector under one mutex holds every binding. Each look-up scans it linearly and returns a
 * copy, so callers never keep a reference into the table. ofDevice and byId return the first
 * match; remove erases every record with the id.
 */
#include "devices/bindings.h"

namespace kestrun {

void BindingTable::add(const BindingRecord& binding) {
    MutexLock l(&mu_);
    bindings_.push_back(binding);
}

void BindingTable::remove(uint16_t bindingId) {
    MutexLock l(&mu_);
    std::erase_if(bindings_, [=](const BindingRecord& b) { return b.bindingId == bindingId; });
}

void BindingTable::clear() {
    MutexLock l(&mu_);
    bindings_.clear();
}

std::optional<BindingRecord> BindingTable::ofDevice(uint32_t deviceAddress) {
    MutexLock l(&mu_);
    for (const BindingRecord& b : bindings_) {
        if (b.deviceAddress == deviceAddress) return b;
    }
    return std::nullopt;
}

std::optional<BindingRecord> BindingTable::byId(uint16_t bindingId) {
    MutexLock l(&mu_);
    for (const BindingRecord& b : bindings_) {
        if (b.bindingId == bindingId) return b;
    }
    return std::nullopt;
}

// ids is appended to, not cleared. A connection with several bindings appears once per binding.
void BindingTable::appendConnectionIds(std::vector<uint16_t>* ids) {
    MutexLock l(&mu_);
    for (const BindingRecord& b : bindings_) ids->push_back(b.connectionId);
}

// The 8-bit count wraps modulo 256.
uint8_t BindingTable::countOfConnection(uint16_t connectionId) {
    MutexLock l(&mu_);
    uint8_t n = 0;
    for (const BindingRecord& b : bindings_) {
        if (b.connectionId == connectionId) ++n;
    }
    return n;
}

std::vector<uint16_t> BindingTable::idsOfConnection(uint16_t connectionId) {
    std::vector<uint16_t> ids;
    MutexLock l(&mu_);
    for (const BindingRecord& b : bindings_) {
        if (b.connectionId == connectionId) ids.push_back(b.bindingId);
    }
    return ids;
}

size_t BindingTable::count() {
    MutexLock l(&mu_);
    return bindings_.size();
}

}  // namespace kestrun
