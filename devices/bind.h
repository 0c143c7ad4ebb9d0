// Binding a device to a connection, unbinding it, and dropping a device from
// management. All three run on the DeviceManager thread (unbind and unmanage
// also on main at shutdown, once that thread has no work left), so they
// never overlap one another.
#pragma once

#include <cstdint>

namespace kestrun {

class DeviceManager;
class DeviceTable;

// Checks, the onBind hook, ClientAuthorization, the capture, the binding,
// MSG_BIND_REPLY to the requester and the device-information broadcast.
void bindDevice(DeviceManager& manager, uint16_t connectionId, uint32_t deviceAddress);

// orderly: holder's unbind, kick or connection removal (everyone is told
// the device is free); false: the device is being unmanaged while bound.
void unbindDevice(DeviceManager& manager, uint16_t bindingId, bool orderly, bool kicked);

// Every binding of a connection, orderly; removeConnection's first step.
void unbindConnectionDevices(DeviceManager& manager, uint16_t connectionId);

// surprise: the device was unplugged (runs onDeviceUnplug).
void unmanageDevice(DeviceManager& manager, uint32_t deviceAddress, bool surprise);

// After a failed capture: releases interfaces 0-7 and, when
// AutoAttachToKernel is "1", hands the device back to its kernel drivers.
void giveBackAfterFailedCapture(DeviceManager& manager, uint32_t deviceAddress);

// Releases interfaces 0, 1, ... 7 of a managed device, stopping at the
// first that cannot be released.
void releaseDeviceInterfaces(DeviceTable& table, uint32_t deviceAddress);

// Monotonic seconds, 0 when the clock cannot be read.
int64_t monotonicSeconds();

}  // namespace kestrun
