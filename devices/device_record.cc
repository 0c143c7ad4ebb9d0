#include "devices/device_record.h"

#include "transfer/device_transfer_state.h"

namespace kestrun {

DeviceRecord::DeviceRecord() = default;
DeviceRecord::~DeviceRecord() = default;

Queue<DeviceRecord>& deviceList() {
    static Queue<DeviceRecord> list;
    return list;
}

bool deviceListed(uint32_t deviceAddress) {
    bool found = false;
    deviceList().queueApplyFirst([&](DeviceRecord* d) { return d->deviceAddress == deviceAddress; },
                                 [&](DeviceRecord*) { found = true; });
    return found;
}

}  // namespace kestrun
