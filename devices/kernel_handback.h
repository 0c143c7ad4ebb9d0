// Handing a device to the kernel's drivers: unbind it from its driver and
// ask the kernel to probe it again. For a managed device the usbfs handle is
// closed around the hand-back and reopened after it.
#pragma once

#include <cstdint>
#include <string_view>

namespace kestrun {

class DeviceManager;

// sysfsPath in sysfs form ("/sys/..."). Runs on the caller's thread.
void passDeviceToKernel(DeviceManager& manager, uint32_t deviceAddress, std::string_view sysfsPath);

}  // namespace kestrun
