// Admission: whether the server takes over one USB device, claims a hub's
// ports instead, or leaves the device to the kernel's drivers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/mutex.h"
#include "core/unique_fd.h"
#include "devices/sysfs.h"

namespace kestrun {

class DeviceManager;

// The hubs whose ports the server claimed. A hub's handle stays open, and so
// do its claims, until releaseClaimedHubs at shutdown; a claimed hub is never
// managed as a device. Admission searches and appends under the discovery
// lock, on whichever discovery thread runs it.
class ClaimedHubs {
  public:
    ClaimedHubs() = default;
    ClaimedHubs(const ClaimedHubs&) = delete;
    ClaimedHubs& operator=(const ClaimedHubs&) = delete;

    // hubName is the sysfs path as admission received it; the first 255
    // characters are kept, so a longer one is never found again.
    bool contains(std::string_view hubName) const EXCLUDES(mu_);
    void add(UniqueFd hub, std::string_view hubName) EXCLUDES(mu_);
    size_t count() const EXCLUDES(mu_);
    // Closes each hub's handle in the order claimed, logging each; the list
    // is empty afterwards.
    void releaseClaimedHubs() EXCLUDES(mu_);

  private:
    struct ClaimedHub {
        UniqueFd hubFd;  // closing it releases every port claimed through it
        std::string hubName;
    };
    mutable Mutex mu_;
    std::vector<ClaimedHub> hubs_ GUARDED_BY(mu_);
};

// What admission keeps from one device to the next, for the server's life.
struct AdmissionLists {
    ClaimedHubs claimedHubs;
    CreatedNodes createdNodes;
};

// sysfsPath: "/sys/bus/usb/devices/NAME" from enumeration, the kernel's
// devpath ("/devices/...") from hot-plug. Callers hold the discovery lock and
// have checked that the address is not listed.
void processDeviceUevent(DeviceManager& manager, AdmissionLists& lists, std::string_view uevent,
                         std::string_view sysfsPath, bool hotplugged);

// The device's serial: the first line of its sysfs "serial", at most 127
// characters, empty when missing.
std::string readDeviceSerial(std::string_view sysfsPath);

}  // namespace kestrun
