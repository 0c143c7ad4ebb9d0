// The DeviceManager thread and its work queue.
//
// Binds, unbinds, kicks, ignores, hot-unplug removals and connection removals
// all run on one thread, one at a time, in the order they were posted. A
// producer posts a DeviceManagerWorkItem and blocks until the thread marks it
// done; the item carries no result back.
#pragma once

#include <cstdint>

#include "core/mutex.h"

namespace kestrun {

enum DeviceManagerWorkKind : uint32_t {
    WORK_UNMANAGE_DEVICE = 0,
    WORK_BIND = 2,
    WORK_UNBIND = 3,
    WORK_IGNORE_DEVICE = 4,
    WORK_REMOVE_CONNECTION = 5,
};

struct DeviceManagerWorkItem {
    uint32_t kind = 0;
    uint16_t connectionId = 0;
    uint32_t deviceAddress = 0;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    const char* serial = nullptr;  // owned by the producer
    const char* reason = nullptr;  // owned by the producer
    Mutex lock;
    CondVar doneCondition{&lock};
    bool done GUARDED_BY(lock) = false;
};

// Starts deviceManagerThread (the slots startDeviceManager and
// stopDeviceManager of core/slots.h add the device lists around these).
// 0, or -errno when the thread cannot be created.
[[nodiscard]] int startDeviceManagerThread();
// Appends the stop marker and joins the thread; items posted before it are
// still carried out, posts after it are refused.
void stopDeviceManagerThread();

// Posts the item and waits until it is done. 1 done, 0 refused because the
// DeviceManager thread is not running (nothing was carried out).
[[nodiscard]] int postWorkItem(DeviceManagerWorkItem* item);

// Queues the removal of a connection and waits until removeConnection has
// finished. 1 done, 0 when the DeviceManager thread is not running (nothing
// is removed). The ping watchdog's way; main's shutdown uses the slot
// removeConnectionSync (core/slots.h).
[[nodiscard]] int postConnectionRemoval(uint16_t connectionId, const char* reason);

void deviceManagerThread();

}  // namespace kestrun
