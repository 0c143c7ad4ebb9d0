// The BOS Container ID of a device, read through its usbfs handle. A USB 3
// hub's SuperSpeed half and its USB 2 companion share one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "transfer/usbfs.h"

namespace kestrun {

class UsbfsOps;

// One control request on some usbfs handle: bytes transferred, or -errno.
using ControlRequest =
    std::function<int(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                      void* data, uint16_t length, unsigned timeoutMs)>;

// Control requests on a plain descriptor, through the usbfs seam.
ControlRequest controlOnFd(UsbfsOps& usbfs, int fd);
// Control requests on an engine handle (the caller holds a reference).
ControlRequest controlOn(Usbfs& device);

// Finds the Container ID capability in a BOS descriptor of len bytes (the
// bytes actually received). 1 and out written, or 0 and out untouched.
int parseContainerId(const uint8_t* bos, size_t len, uint8_t out[16]);

// Reads the BOS descriptor of the device. 1 found, 0 not; out is written
// only when found.
int getContainerId(const ControlRequest& control, uint8_t out[16]);
int getContainerId(UsbfsOps& usbfs, int fd, uint8_t out[16]);

}  // namespace kestrun
