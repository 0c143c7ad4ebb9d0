/*
 * Edits the IgnoredDevices setting and acts on it. An ignore request is parsed by
 * handleIgnoreDeviceRequest and posted to the DeviceManager. There ignoreDevice appends an entry
 * in one property-store edit, then unmanages every managed device that the new entry matches. An
 * unignore runs on the calling thread: an OnDeviceUnignore script may take it first, otherwise
 * unignoreDevice removes the equal entries and starts a rescan only when something was removed.
 * Both edits put the platform default in place of an absent setting, so the first write copies
 * that default into the stored list.
 */
#include "devices/ignore.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "core/log.h"
#include "core/platform.h"
#include "core/property_store.h"
#include "core/settings.h"
#include "devices/bind.h"
#include "devices/device_manager.h"
#include "devices/device_peers.h"
#include "devices/device_record.h"
#include "devices/device_table.h"
#include "devices/event_scripts.h"
#include "devices/filters.h"
#include "devices/message_bytes.h"

namespace kestrun {

namespace {

constexpr const char* kIgnoredDevicesKey = "IgnoredDevices";
// The serial field of an ignore payload starts at byte 5 and spans 128 bytes, of which at most 127
// are read. Since 5 + 128 = 133, a payload longer than 132 bytes holds the whole field.
constexpr size_t kSerialFieldOffset = 5;
constexpr size_t kSerialFieldSize = 128;
// The serial counts only in a payload longer than this.
constexpr size_t kIgnorePayloadWithoutSerial = 132;

// Reads the field as hexadecimal and keeps its low 16 bits: text with no hex digits gives 0, and
// "1046d" gives 0x046d.
uint16_t hex16(std::string_view field) {
    return static_cast<uint16_t>(strtoul(std::string(field).c_str(), nullptr, 16) & 0xffff);
}

// An IgnoredDevices entry or an unignore text, split at "/" as admission
// splits it (empty parts skipped).
struct EntryParts {
    std::optional<uint16_t> vendor;
    std::optional<std::string_view> product;
    std::optional<std::string_view> serial;
};

// Only the first three parts count, as vendor, product and serial, and any further parts are
// dropped. Product and serial stay text, so each caller chooses how to compare them.
EntryParts splitEntry(std::string_view text) {
    std::vector<std::string_view> f = splitList(text, '/');
    EntryParts parts;
    if (!f.empty()) parts.vendor = hex16(f[0]);
    if (f.size() >= 2) parts.product = f[1];
    if (f.size() >= 3) parts.serial = f[2];
    return parts;
}

bool coversIgnore(std::string_view entry, uint16_t vendorId, uint16_t productId,
                  const char* serial) {
    EntryParts e = splitEntry(entry);
    if (!e.vendor || *e.vendor != vendorId) return false;
    bool anyProduct = !e.product || e.product->starts_with("*") || hex16(*e.product) == 0;
    if (!anyProduct && hex16(*e.product) != productId) return false;
    if (!e.serial) return true;
    return serial != nullptr && *e.serial == serial;
}

// Stricter than coversIgnore: presence must agree, so a request without a product removes only
// entries without one, and the same holds for the serial. Products compare as 16-bit numbers, so
// "c52b" equals "0c52b", and "*" equals "0" because both read as 0. Serials compare as text.
bool sameUnignore(const EntryParts& a, const EntryParts& b) {
    if (!a.vendor || !b.vendor || *a.vendor != *b.vendor) return false;
    if (a.product.has_value() != b.product.has_value()) return false;
    if (a.product && hex16(*a.product) != hex16(*b.product)) return false;
    if (a.serial.has_value() != b.serial.has_value()) return false;
    return !a.serial || *a.serial == *b.serial;
}

// The stored value when there is one; otherwise the default list built from the platform id and
// the server's serial number.
std::optional<std::string> withPlatformDefault(std::optional<std::string> value) {
    if (value) return value;
    return defaultIgnoredDevices(platformInfo().platformId, serverSettings().serialNumber);
}

// The first managed device the entry matches, skipping those already tried.
std::optional<uint32_t> nextIgnoredDevice(DeviceTable& table, std::string_view entry,
                                          const std::set<uint32_t>& tried) {
    std::optional<uint32_t> found;
    table.withFirst(
        [&](const DeviceRecord& d) {
            // Each address is returned at most once, so the loop in ignoreDevice ends even if
            // unmanaging leaves a record in the table.
            return tried.count(d.deviceAddress) == 0 &&
                   ignoredEntryMatches(entry, d.idVendor, d.idProduct, d.serial);
        },
        [&](const DeviceRecord& d) { found = d.deviceAddress; });
    return found;
}

}  // namespace

// Vendor and product are written in lowercase hex without leading zeros, so (0x046d, 0xc52b, "AB")
// gives "46d/c52b/AB". The serial is cut to 127 characters, so the longest text, 10 + 127 bytes,
// fits the 160-byte buffer.
std::string ignoreEntryText(uint16_t vendorId, uint16_t productId, const char* serial) {
    char text[160];
    if (serial != nullptr) {
        snprintf(text, sizeof(text), "%x/%x/%.127s", vendorId, productId, serial);
    } else {
        snprintf(text, sizeof(text), "%x/%x", vendorId, productId);
    }
    return text;
}

std::optional<std::string> ignoredDevicesAfterIgnore(const std::optional<std::string>& current,
                                                     uint16_t vendorId, uint16_t productId,
                                                     const char* serial) {
    std::string entry = ignoreEntryText(vendorId, productId, serial);
    // With no value at all, the new entry becomes the whole list.
    if (!current) return entry;
    for (std::string_view e : splitList(*current, ',')) {
        // None tells the caller there is nothing to write.
        if (coversIgnore(e, vendorId, productId, serial)) return std::nullopt;
    }
    // An empty list takes the entry without a leading comma.
    return current->empty() ? entry : *current + "," + entry;
}

std::optional<std::string> ignoredDevicesAfterUnignore(const std::optional<std::string>& current,
                                                       std::string_view request) {
    if (!current) return std::nullopt;
    EntryParts wanted = splitEntry(request);
    std::string kept;
    bool removed = false;
    // Rebuilds the list from the entries that differ from the request, keeping their order and
    // joining them with single commas.
    for (std::string_view e : splitList(*current, ',')) {
        if (sameUnignore(splitEntry(e), wanted)) {
            removed = true;
            continue;
        }
        if (!kept.empty()) kept += ',';
        kept += e;
    }
    if (!removed) return std::nullopt;
    // Removing the last entry yields an empty string, not none, so the emptied list is still
    // written.
    return kept;
}

bool clientSerialStorable(std::string_view serial) {
    bool control = std::any_of(serial.begin(), serial.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    return !control && serial.find(',') == std::string_view::npos &&
           serial.find("${") == std::string_view::npos;
}

void ignoreDevice(DeviceManager& manager, uint16_t connectionId, uint16_t vendorId,
                  uint16_t productId, const char* serial) {
    bool covered = false;
    bool full = false;
    int stored =
        propertyStore().editProperty(kIgnoredDevicesKey, [&](std::optional<std::string>& v) {
            std::optional<std::string> current = withPlatformDefault(v);
            std::optional<std::string> next =
                ignoredDevicesAfterIgnore(current, vendorId, productId, serial);
            if (!next) {
                covered = true;
                return false;
            }
            // Clients grow this list: a new entry beyond the bound is refused.
            if (countListEntries(*next) > kMaxIgnoredDevices &&
                countListEntries(*next) > countListEntries(current.value_or(""))) {
                full = true;
                return false;
            }
            v = std::move(next);
            return true;
        });
    // Only the refusal by size is logged; a request that is already covered is not.
    if (full) {
        logRepeatedWarning(
            connectionId,
            "Warning, refused to ignore device [%04x:%04x]: IgnoredDevices holds %zu entries",
            vendorId, productId, kMaxIgnoredDevices);
    }
    // Not stored: the device would only come back at the next rescan.
    if (covered || full || stored == 0) return;
    // Matched as admission matches, so what goes now is what stays out.
    std::string entry = ignoreEntryText(vendorId, productId, serial);
    // Each matching address is unmanaged once. Matching uses only the new entry, not the whole
    // list.
    std::set<uint32_t> tried;
    while (std::optional<uint32_t> address = nextIgnoredDevice(manager.table(), entry, tried)) {
        tried.insert(*address);
        unmanageDevice(manager, *address, false);
    }
}

void unignoreDevice(Rescans& rescans, std::string_view entry) {
    bool written = false;
    (void)propertyStore().editProperty(kIgnoredDevicesKey, [&](std::optional<std::string>& v) {
        std::optional<std::string> next =
            ignoredDevicesAfterUnignore(withPlatformDefault(v), entry);
        if (!next) return false;
        v = std::move(next);
        written = true;
        return true;
    });
    // The result of start is not checked: a refused rescan is simply dropped.
    if (written) (void)rescans.start();
}

// True when the job is taken (1) or one is already pending; any other result from submit counts as
// a refusal.
bool Rescans::start() {
    int r = group_.submit(rescan_);
    // -ENOBUFS: one is pending already, and it reads this one's changes too.
    return r == 1 || r == -ENOBUFS;
}

void handleIgnoreDeviceRequest(DeviceManager& manager, uint16_t connectionId,
                               const uint8_t* header) {
    uint32_t length = getLe32(header + kHeaderLengthOffset);
    // A payload shorter than 4 bytes lacks the vendor and product, and it is dropped without a
    // reply.
    if (length < 4) return;
    const uint8_t* payload = header + kMessageHeaderSize;
    uint16_t vendorId = getLe16(payload);
    uint16_t productId = getLe16(payload + 2);
    std::optional<std::string> serial;
    // A serial is read only when the payload holds the whole 128-byte field and byte 4 is nonzero.
    // strnlen stops at 127 bytes, so a field without a terminator still gives a bounded string.
    if (length > kIgnorePayloadWithoutSerial && payload[4] != 0) {
        const char* field = reinterpret_cast<const char*>(payload + kSerialFieldOffset);
        serial.emplace(field, strnlen(field, kSerialFieldSize - 1));
        if (!clientSerialStorable(*serial)) {
            logRepeatedWarning(
                connectionId,
                "Warning, refused to ignore device [%04x:%04x] from connection %u: its "
                "serial holds a control character, \",\" or \"${\"",
                vendorId, productId, connectionId);
            // A refused serial posts no work item, so nothing is stored and no device is
            // unmanaged.
            return;
        }
    }
    // The heap item goes to the manager with postConnectionWorkItem, and this handler does not
    // free it.
    auto* item = new DeviceManagerWorkItem;
    item->kind = WORK_IGNORE_DEVICE;
    item->connectionId = connectionId;
    item->vendorId = vendorId;
    item->productId = productId;
    // Read only while this handler waits: an item given up because the
    // connection is being removed is freed unread.
    item->serial = serial ? serial->c_str() : nullptr;
    (void)manager.postConnectionWorkItem(item);
}

void handleGetIgnoredDevicesRequest(DevicePeers& peers, uint16_t connectionId) {
    std::string value = ignoredDevicesSetting().value_or("");
    // The payload is the list plus one byte. newMessage zero-fills it, so the text arrives
    // NUL-terminated, and an absent setting sends only that zero byte.
    auto length = static_cast<uint32_t>(value.size() + 1);
    std::vector<uint8_t> reply = newMessage(MSG_GET_IGNORED_DEVICES_REPLY, length, nullptr);
    memcpy(&reply[kMessageHeaderSize], value.data(), value.size());
    peers.sendMessage(connectionId, std::move(reply));
}

void handleUnignoreDeviceRequest(DevicePeers& peers, Rescans& rescans, uint16_t connectionId,
                                 const uint8_t* header) {
    uint32_t length = getLe32(header + kHeaderLengthOffset);
    const char* text = reinterpret_cast<const char*>(header + kMessageHeaderSize);
    // strnlen bounded by the declared payload length keeps the read inside the message even when
    // there is no terminator.
    std::string entry(text, strnlen(text, length));
    // When an OnDeviceUnignore command is set, its script runs first. A result of 0 ends the
    // request here; any other result, or no command, goes on to unignoreDevice.
    if (std::optional<std::string> command = getStringProperty("OnDeviceUnignore")) {
        if (runOnDeviceUnignoreScript(peers, *command, connectionId, entry.c_str()) == 0) return;
    }
    unignoreDevice(rescans, entry);
}

}  // namespace kestrun
