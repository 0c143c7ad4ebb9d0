// The administrator's device filters, as pure functions of the setting text,
// and the platform defaults of IgnoredDevices. The one grammar of
// IgnoredDevices entries serves admission, ignore requests and the ignored
// list alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devices/device_settings.h"

namespace kestrun {

// Entries separated by sep; runs of separators count as one, no empty entries.
std::vector<std::string_view> splitList(std::string_view text, char sep);

// IgnoredDevices entry "vendor[/product[/serial]]" (hexadecimal ids; product
// absent, "*..." or 0 means any; an entry with a serial also matches a device
// without one).
bool ignoredEntryMatches(std::string_view entry, uint16_t vendorId, uint16_t productId,
                         std::string_view serial);
bool ignoredDevicesMatch(std::string_view list, uint16_t vendorId, uint16_t productId,
                         std::string_view serial);

// AllowedDevices entry "vendor", "vendor/*" or "vendor/product".
bool allowedEntryMatches(std::string_view entry, uint16_t vendorId, uint16_t productId);
bool allowedDevicesMatch(std::string_view list, uint16_t vendorId, uint16_t productId);

// IgnoredBuses: an entry found as "/NAME/" in the sysfs path, or ending it as
// "/NAME", without regard to case.
bool ignoredBusesMatch(std::string_view list, std::string_view sysfsPath);

// IgnoredDevices when the setting is absent.
std::optional<std::string> defaultIgnoredDevices(int32_t platformId, std::string_view serverSerial);
// The setting, or its platform default.
std::optional<std::string> ignoredDevicesSetting();

// ClaimPort entries that name a port of the hub at hubAddress: the hub's
// decimal address followed by one port digit.
std::vector<unsigned> claimPortsForHub(std::string_view list, uint32_t hubAddress);

}  // namespace kestrun
