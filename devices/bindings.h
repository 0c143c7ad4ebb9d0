// The bindings list: which connection holds which device.
//
// A BindingRecord is created by bindDevice and removed by unbindDevice, both
// on the DeviceManager thread (or main at shutdown); everyone else only
// reads, each time by a fresh look-up under the list's lock. At most one
// binding exists per device address. The transfer requests check the holder
// that bind and unbind mirror in the device's transfer state instead, in the
// look-up that queues the request. Lock order: the bindings list before
// the connection list.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/queue.h"

namespace kestrun {

struct BindingRecord {
    uint16_t bindingId = 0;
    uint16_t connectionId = 0;
    uint32_t deviceAddress = 0;
    int64_t boundAt = 0;  // monotonic seconds; 0 when the clock failed
    char clientId[64] = {};
};

Queue<BindingRecord>& bindingList();

std::optional<BindingRecord> bindingOfDevice(uint32_t deviceAddress);
std::optional<BindingRecord> bindingById(uint16_t bindingId);
// Bindings the connection holds, counted in 8 bits ("$NUM_BINDINGS$").
uint8_t countConnectionBindings(uint16_t connectionId);
std::vector<uint16_t> connectionBindingIds(uint16_t connectionId);
void removeBinding(uint16_t bindingId);
bool bindingIdInUse(uint16_t id);

}  // namespace kestrun
