// Discovery: building DeviceRecords from sysfs and usbfs (addDevice) and
// walking sysfs for the devices present (enumerateDevices).
//
// Discovery runs on main at start-up, on the hot-plug consumer and on the
// rescan thread after an unignore, possibly at once. The manager's discovery
// lock is held from the check that an address is not yet listed to the end of its
// admission, so no device is admitted and no hub claimed twice. It is never
// a list lock: hooks may run under it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrun {

struct AdmissionLists;
class DeviceManager;

// Builds, lists and starts the record of an admitted device; nothing is
// listed on failure. Callers hold the discovery lock and have checked that
// the address is not listed.
void addDevice(DeviceManager& manager, uint32_t deviceAddress, std::string_view sysfsPath,
               std::string_view productValue, std::string_view serial, std::string_view devicePath,
               uint32_t parentHubAddress, const std::optional<std::string>& parentHubNode,
               bool nodeCreated);

// Every device in /sys/bus/usb/devices not yet listed goes to admission.
void enumerateDevices(DeviceManager& manager, AdmissionLists& lists);

// A hot-plugged device (kernel devpath, no "/sys"): admitted unless its
// address is listed already. For the hot-plug consumer.
void processHotplugAdd(DeviceManager& manager, AdmissionLists& lists, std::string_view devpath);

// Pieces of addDevice, kept apart for their tables.
uint8_t speedFromText(std::string_view text);  // "1.5" 0, "12" 1, "480" 2, else 3
const char* speedName(uint8_t speed);
uint8_t portFromPath(std::string_view sysfsPath);

}  // namespace kestrun
