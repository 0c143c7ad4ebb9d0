/*
 * Implements the table's locked operations: add and remove hand ownership in and out, and the
 * queries go through withRecord or forEach, so each one reads records only while holding the lock.
 */
#include "devices/device_table.h"

#include <utility>

#include "transfer/device_transfer_state.h"

namespace kestrun {

DeviceRecord* DeviceTable::add(std::unique_ptr<DeviceRecord> record) {
    // Taken before the move, since record is empty afterwards; the pointer stays valid for as long
    // as the table owns the record.
    DeviceRecord* listed = record.get();
    MutexLock l(&mu_);
    records_.push_back(std::move(record));
    return listed;
}

std::unique_ptr<DeviceRecord> DeviceTable::remove(uint32_t deviceAddress) {
    MutexLock l(&mu_);
    for (auto it = records_.begin(); it != records_.end(); ++it) {
        if ((*it)->deviceAddress != deviceAddress) continue;
        std::unique_ptr<DeviceRecord> taken = std::move(*it);
        records_.erase(it);
        return taken;
    }
    return nullptr;
}

DeviceSummary DeviceTable::summary(uint32_t deviceAddress) {
    DeviceSummary s;
    withRecord(deviceAddress, [&](const DeviceRecord& d) { s = summaryOf(d); });
    // Set after the look-up so that an unlisted device still reports the address that was asked
    // for.
    s.deviceAddress = deviceAddress;
    return s;
}

bool DeviceTable::heldBy(uint32_t deviceAddress, uint16_t connectionId) {
    bool held = false;
    withRecord(deviceAddress, [&](const DeviceRecord& d) {
        // A record without transfer state counts as held by nobody.
        held = connectionId != 0 && d.transfer &&
               d.transfer->holderConnectionId.load() == connectionId;
    });
    return held;
}

bool DeviceTable::listed(uint32_t deviceAddress) {
    return withRecord(deviceAddress, [](const DeviceRecord&) {});
}

std::vector<uint32_t> DeviceTable::addresses() {
    std::vector<uint32_t> out;
    forEach([](const DeviceRecord&) { return true; },
            [&](const DeviceRecord& d) { out.push_back(d.deviceAddress); });
    return out;
}

size_t DeviceTable::count() {
    MutexLock l(&mu_);
    return records_.size();
}

}  // namespace kestrun
