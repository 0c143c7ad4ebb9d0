/*
 * Concatenates the decimal digits of the last path component and skips everything else. Stopping
 * after 15 digits keeps the 64-bit sum from overflowing before the cap applies.
 */
#include "devices/device_address.h"

namespace kestrun {

uint32_t deviceAddressFromPath(std::string_view path) {
    size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    uint64_t value = 0;
    int digits = 0;
    for (char c : name) {
        if (c < '0' || c > '9') continue;
        if (digits == 15) break;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        ++digits;
    }
    return value > 2147483647u ? 2147483647u : static_cast<uint32_t>(value);
}

}  // namespace kestrun
