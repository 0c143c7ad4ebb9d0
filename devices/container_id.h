// The BOS Container ID of a device, read through its usbfs handle. A USB 3
// hub's SuperSpeed half and its USB 2 companion share one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrun {

// Finds the Container ID capability in a BOS descriptor of len bytes (the
// bytes actually received). 1 and out written, or 0 and out untouched.
int parseContainerId(const uint8_t* bos, size_t len, uint8_t out[16]);

// Reads the BOS descriptor of the device behind fd. 1 found, 0 not; out is
// written only when found.
int getContainerId(int fd, uint8_t out[16]);

}  // namespace kestrun
