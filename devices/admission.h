// Admission: whether the server takes over one USB device, claims a hub's
// ports instead, or leaves the device to the kernel's drivers.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/queue.h"

namespace kestrun {

// A hub whose ports the server claimed; closing hubFd releases the claims.
struct ClaimedHub {
    int hubFd = -1;
    char hubName[256] = {};  // the sysfs path as admission received it
};

Queue<ClaimedHub>& claimedHubList();
// Destroy callback for claimedHubList at shutdown.
void releaseClaimedHub(ClaimedHub* hub);

// sysfsPath: "/sys/bus/usb/devices/NAME" from enumeration, the kernel's
// devpath ("/devices/...") from hot-plug. Callers hold the discovery lock and
// have checked that the address is not listed.
void processDeviceUevent(std::string_view uevent, std::string_view sysfsPath, bool hotplugged);

// The device's serial: the first line of its sysfs "serial", at most 127
// characters, empty when missing.
std::string readDeviceSerial(std::string_view sysfsPath);

}  // namespace kestrun
