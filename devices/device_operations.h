// The transfer engine's view of the device list (DeviceDirectory), the
// device operations behind their per-device hooks (DeviceOperations), and
// the capture a bind performs. The server makes the daemon's engine with
// these and hands it to the device manager through its DevicePeers.
#pragma once

#include <cstdint>

#include "transfer/transfer_engine.h"
#include "transfer/usbfs_handle.h"

namespace kestrun {

class StorageRelease;

DeviceDirectory& deviceListDirectory();
DeviceOperations& hookedDeviceOperations();

// The set-configuration of a hook's configuration remap, for a caller that
// has only the address: without the onSetConfiguration hook, so a remap
// written as that hook cannot call itself. -19 when the device is not listed
// or its handle is closed.
int32_t syncSetConfigOf(uint32_t deviceAddress, int32_t configurationValue);

// A call reference on the device's usbfs handle, taken under the device
// list's lock; empty when the device is not listed or its handle is closed.
UsbfsHandle::Ref acquireDeviceHandle(uint32_t deviceAddress);

// On a storage appliance unmounts the disk's file systems first, through
// storage; then detaches every kernel driver from interfaces 0-15, resets the
// device through its worker and probes mapped-buffer support. 1 ready; -1
// when a file system stayed mounted (nothing else done) or the reset failed
// (the client has been told, and the device given back).
int prepareDeviceForCapture(const StorageRelease& storage, uint32_t deviceAddress,
                            uint16_t connectionId);

}  // namespace kestrun
