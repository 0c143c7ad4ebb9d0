// The device address: the number that names a device everywhere (messages,
// logs, hooks, lookups), made of the decimal digits of its sysfs name.
#pragma once

#include <cstdint>
#include <string_view>

namespace kestrun {

// "1-1.2" -> 112, ".../usb2" -> 2, no digits -> 0. At most 15 digits are
// read and the value is capped at 2147483647. Not one-to-one (1-12, 11-2).
uint32_t deviceAddressFromPath(std::string_view path);

}  // namespace kestrun
