// The transfer engine's view of the device list (DeviceDirectory), the
// device operations behind their per-device hooks (DeviceOperations), and
// the capture a bind performs. The DeviceManager owns the first two, over its
// table; the server makes the daemon's engine with them and hands it to the
// device manager through its DevicePeers.
#pragma once

#include <cstdint>
#include <functional>

#include "transfer/transfer_engine.h"
#include "transfer/usbfs_handle.h"

namespace kestrun {

class DeviceManager;
class DevicePeers;
class DeviceTable;
class StorageRelease;

// The engine's look-ups of a device's transfer state, in the table.
class DeviceListDirectory final : public DeviceDirectory {
  public:
    explicit DeviceListDirectory(DeviceTable& table) : table_(table) {}
    bool withTransferState(uint32_t deviceAddress,
                           const std::function<void(DeviceTransferState&)>& fn) override;

  private:
    DeviceTable& table_;
};

// Each operation works on the state the worker hands it; only the hook step
// reads the record (in table), for the fields the hook's command is given;
// a hook's configuration remap calls peers.
class HookedDeviceOperations final : public DeviceOperations {
  public:
    HookedDeviceOperations(DeviceTable& table, DevicePeers& peers) : table_(table), peers_(peers) {}

    int32_t clearHaltOp(DeviceTransferState& device, uint8_t endpoint) override;
    int32_t clearHalt(DeviceTransferState& device, uint32_t endpoint) override;
    int32_t resetEndpoint(DeviceTransferState& device, uint8_t endpoint) override;
    int32_t resetDevice(DeviceTransferState& device) override;
    int32_t syncSetConfig(DeviceTransferState& device, int32_t value) override;
    // Without the hook: a hook's own remap must not run the hook again.
    static int32_t setConfiguration(DeviceTransferState& device, int32_t value);

  private:
    int hookStep(const char* event, uint32_t address, bool withProduct, int* result);

    DeviceTable& table_;
    DevicePeers& peers_;
};

// The set-configuration of a hook's configuration remap, for a caller that
// has only the address: without the onSetConfiguration hook, so a remap
// written as that hook cannot call itself. -19 when the device is not listed
// or its handle is closed.
int32_t syncSetConfigOf(DeviceTable& table, uint32_t deviceAddress, int32_t configurationValue);

// A call reference on the device's usbfs handle, taken under the table's
// lock; empty when the device is not listed or its handle is closed.
UsbfsHandle::Ref acquireDeviceHandle(DeviceTable& table, uint32_t deviceAddress);

// On a storage appliance unmounts the disk's file systems first, through
// storage; then detaches every kernel driver from interfaces 0-15, resets the
// device through its worker (manager's peers' engine) and probes mapped-buffer
// support. 1 ready; -1 when a file system stayed mounted (nothing else done)
// or the reset failed (the client has been told, and the device given back).
int prepareDeviceForCapture(DeviceManager& manager, const StorageRelease& storage,
                            uint32_t deviceAddress, uint16_t connectionId);

}  // namespace kestrun
