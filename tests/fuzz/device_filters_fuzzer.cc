// libFuzzer target: the administrator's device filters (IgnoredDevices,
// AllowedDevices, IgnoredBuses, ClaimPort), matched against a device whose
// ids, serial and sysfs path come from the input too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "devices/filters.h"

using namespace kestrun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    uint16_t vendor = static_cast<uint16_t>(data[0] | (data[1] << 8));
    uint16_t product = static_cast<uint16_t>(data[2] | (data[3] << 8));
    uint32_t hub = static_cast<uint32_t>(data[4] | (data[5] << 8));
    size_t serialLength = data[6] % 32;
    size_t listSep = data[7];
    std::string_view rest(reinterpret_cast<const char*>(data + 8), size - 8);
    std::string_view serial = rest.substr(0, std::min(serialLength, rest.size()));
    rest.remove_prefix(serial.size());
    // The setting text, then a sysfs path after the first NUL.
    size_t nul = rest.find('\0');
    std::string list(rest.substr(0, nul));
    std::string path(nul == std::string_view::npos ? "" : rest.substr(nul + 1));

    for (char sep : {',', ';', ' ', static_cast<char>(listSep)}) {
        size_t total = 0;
        for (std::string_view entry : splitList(list, sep)) {
            if (entry.empty() || entry.find(sep) != std::string_view::npos) abort();
            total += entry.size();
        }
        if (total > list.size()) abort();
    }
    bool anyIgnored = false;
    for (std::string_view entry : splitList(list, ',')) {
        anyIgnored |= ignoredEntryMatches(entry, vendor, product, serial);
    }
    // The list matches exactly when one of its entries does.
    if (ignoredDevicesMatch(list, vendor, product, serial) != anyIgnored) abort();
    bool anyAllowed = false;
    for (std::string_view entry : splitList(list, ',')) {
        anyAllowed |= allowedEntryMatches(entry, vendor, product);
    }
    if (allowedDevicesMatch(list, vendor, product) != anyAllowed) abort();
    (void)ignoredBusesMatch(list, path);
    for (unsigned port : claimPortsForHub(list, hub)) {
        if (port > 9) abort();
    }
    (void)defaultIgnoredDevices(static_cast<int32_t>(data[5]), serial);
    return 0;
}
