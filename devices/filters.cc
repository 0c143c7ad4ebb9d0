/*
 * Matches devices and bus paths against the administrator's filter settings by parsing text, with
 * no stored state. splitList breaks each setting into entries, and the entry matchers read hex ids
 * with strtoul, so a malformed field reads as 0 instead of failing. ignoredDevicesSetting falls
 * back on the platform default only when the property is absent.
 */
#include "devices/filters.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "core/platform.h"
#include "core/property_store.h"
#include "core/settings.h"

namespace kestrun {

namespace {

// strtoul stops at the first non-hex character, so "12g" reads as 0x12 and empty text reads as 0.
unsigned long readHex(std::string_view field) {
    std::string text(field);
    return strtoul(text.c_str(), nullptr, 16);
}

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

// E.g. ",a,,b," split on ',' gives {"a", "b"}; empty text gives no entries.
std::vector<std::string_view> splitList(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < text.size()) {
        size_t end = text.find(sep, i);
        if (end == std::string_view::npos) end = text.size();
        if (end > i) out.push_back(text.substr(i, end - i));
        i = end + 1;
    }
    return out;
}

bool ignoredEntryMatches(std::string_view entry, uint16_t vendorId, uint16_t productId,
                         std::string_view serial) {
    std::vector<std::string_view> fields = splitList(entry, '/');
    if (fields.empty()) return false;
    // Only the low 16 bits are compared, so "1abcd" matches vendor 0xabcd.
    if ((readHex(fields[0]) & 0xffff) != vendorId) return false;
    if (fields.size() >= 2 && !fields[1].starts_with("*")) {
        unsigned long product = readHex(fields[1]);
        // A product that reads as 0, such as "0" or non-hex text, matches any product.
        if (product != 0 && (product & 0xffff) != productId) return false;
    }
    // The serial is checked only when the device has one.
    if (fields.size() >= 3 && !serial.empty() && fields[2] != serial) return false;
    return true;
}

bool ignoredDevicesMatch(std::string_view list, uint16_t vendorId, uint16_t productId,
                         std::string_view serial) {
    for (std::string_view entry : splitList(list, ',')) {
        if (ignoredEntryMatches(entry, vendorId, productId, serial)) return true;
    }
    return false;
}

bool allowedEntryMatches(std::string_view entry, uint16_t vendorId, uint16_t productId) {
    // Unlike IgnoredDevices, a present product is always compared: "v/0" and "v/" match only
    // product 0, and only an exact "*" matches any product.
    if ((readHex(entry) & 0xffff) != vendorId) return false;
    size_t slash = entry.find('/');
    if (slash == std::string_view::npos) return true;
    std::string_view rest = entry.substr(slash + 1);
    if (rest == "*") return true;
    return (readHex(rest) & 0xffff) == productId;
}

bool allowedDevicesMatch(std::string_view list, uint16_t vendorId, uint16_t productId) {
    for (std::string_view entry : splitList(list, ',')) {
        if (allowedEntryMatches(entry, vendorId, productId)) return true;
    }
    return false;
}

bool ignoredBusesMatch(std::string_view list, std::string_view sysfsPath) {
    std::string path = upper(sysfsPath);
    std::string entries = upper(list);
    for (std::string_view entry : splitList(entries, ',')) {
        // The patterns are cut at 15 characters, as the bus names are short.
        std::string inner = ("/" + std::string(entry) + "/").substr(0, 15);
        if (path.find(inner) != std::string::npos) return true;
        std::string tail = ("/" + std::string(entry)).substr(0, 15);
        if (path.ends_with(tail)) return true;
    }
    return false;
}

std::optional<std::string> defaultIgnoredDevices(int32_t platformId,
                                                 std::string_view serverSerial) {
    // The Raspberry Pi default also applies when the server serial starts with "b827eb", whatever
    // the platform id.
    if (platformId == PLATFORM_RASPBERRY_PI || serverSerial.starts_with("b827eb")) {
        return "424/ec00,424/7800";
    }
    if (platformId == PLATFORM_QNAP) return "1005/b155";
    if (platformId == PLATFORM_SYNOLOGY) return "f400/f400";
    return std::nullopt;
}

std::optional<std::string> ignoredDevicesSetting() {
    std::optional<std::string> value = getStringProperty("IgnoredDevices");
    if (value) return value;
    // Any value getStringProperty returns wins; only nullopt falls back to the default.
    return defaultIgnoredDevices(platformInfo().platformId, serverSettings().serialNumber);
}

std::vector<unsigned> claimPortsForHub(std::string_view list, uint32_t hubAddress) {
    char hub[16];
    int n = snprintf(hub, sizeof(hub), "%u", hubAddress);
    std::vector<unsigned> ports;
    for (std::string_view entry : splitList(list, ',')) {
        // An entry must be the hub's decimal address plus exactly one character. For hub 12, "123"
        // gives port 3, while "12" and "1234" are skipped; a non-digit last character gives port
        // 0.
        if (entry.size() != static_cast<size_t>(n) + 1 || !entry.starts_with(hub)) continue;
        char digit = entry.back();
        ports.push_back(digit >= '0' && digit <= '9' ? static_cast<unsigned>(digit - '0') : 0);
    }
    return ports;
}

}  // namespace kestrun
