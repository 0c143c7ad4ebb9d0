/*
 * Keeps the device nicknames in a queue-backed list that mirrors the DeviceNicknames setting.
 * loadDeviceNicknames fills the list from the setting, lookupNickname serves names for devices,
 * and each applied change rewrites the whole setting through saveDeviceNicknames. A change request
 * is parsed on the caller's thread and then run on pool_. There changeNickname checks the text,
 * consults the onChangeNickname hook, edits the list under changeMu_, saves it, and sends new
 * state for each managed device the request names. Shutdown waits for running changes, or ends
 * them, before the list is freed.
 */
#include "devices/nicknames.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/log.h"
#include "core/mutex.h"
#include "core/property_store.h"
#include "core/text.h"
#include "devices/device_info.h"
#include "devices/device_peers.h"
#include "devices/device_record.h"
#include "devices/device_table.h"
#include "devices/filters.h"
#include "devices/hooks.h"
#include "devices/message_bytes.h"
#include "net/detached_threads.h"
#include "net/message.h"

namespace kestrun {

namespace {

// A full change request holds the vendor (2 bytes), product (2) and address (4), a 64-byte
// nickname field at offset 8 and a 128-byte serial field at offset 72; 72 + 128 = 200. Shorter
// requests, down to 72 bytes, carry no serial.
constexpr size_t kRequestSize = 200;

// Copies at most size - 1 bytes and always adds the terminator, so longer text is cut and never
// overflows dest. size must be at least 1.
void copyText(char* dest, size_t size, std::string_view text) {
    size_t n = std::min(text.size(), size - 1);
    memcpy(dest, text.data(), n);
    dest[n] = '\0';
}

bool vendorProductMatches(const NicknameEntry& e, uint32_t address, uint16_t vendorId,
                          uint16_t productId) {
    // Address 0 in the entry matches a device at any address.
    return e.vendorId == vendorId && e.productId == productId &&
           (e.address == 0 || e.address == address);
}

bool deviceMatches(const NicknameEntry& e, uint32_t address, uint16_t vendorId, uint16_t productId,
                   const char* serial) {
    // For a serial entry, a device with a non-empty serial matches only by exact text. A device
    // without one matches only when vendorId is 0 and vendor, product and address agree. Otherwise
    // an address-only entry compares addresses alone, and any other entry compares vendor, product
    // and address.
    bool hasSerial = serial != nullptr && serial[0] != '\0';
    if (e.isSerialEntry()) {
        if (hasSerial) return strcmp(e.serial, serial) == 0;
        return vendorId == 0 && vendorProductMatches(e, address, vendorId, productId);
    }
    if (e.isAddressOnly()) return e.address == address;
    return vendorProductMatches(e, address, vendorId, productId);
}

bool requestMatches(const NicknameEntry& e, const NicknameRequest& r) {
    // Decides which stored entries a change replaces. A 200-byte request with a serial replaces
    // the entry with that serial, or an address-only entry at its address. Any other request
    // replaces only the entry with the same vendor, product and address, and here address 0
    // matches only 0, unlike in vendorProductMatches.
    if (r.payloadLength == kRequestSize && !r.serial.empty()) {
        return r.serial == e.serial || (e.isAddressOnly() && e.address == r.address);
    }
    return e.vendorId == r.vendorId && e.productId == r.productId && e.address == r.address;
}

// Parses one hexadecimal or decimal field; false when nothing could be read.
bool parseNumber(std::string_view field, int base, unsigned long* out) {
    std::string text(field);
    errno = 0;
    char* end = nullptr;
    unsigned long v = strtoul(text.c_str(), &end, base);
    // Only a 0 result is checked. So "0" parses, text with no digits fails, and text after a
    // number is accepted: "12x" gives 12.
    if (v == 0 && (errno != 0 || end == text.c_str())) return false;
    *out = v;
    return true;
}

}  // namespace

Nicknames::~Nicknames() {
    // The change that runs still uses the list.
    pool_.stop();
    list_.queueClearFree();
}

// Clears every entry, including those loaded before the bad one, then saves the empty list. This
// overwrites the corrupt setting, so it is not read again.
void Nicknames::corrupt(const char* reason) {
    logError("Corrupt nicknames in server configuration (%s), deleting...", reason);
    list_.queueClearFree();
    saveDeviceNicknames();
}

void Nicknames::freeNicknameList() {
    list_.queueClearFree();
}

size_t Nicknames::count() {
    return list_.queueCount();
}

bool Nicknames::lookupNickname(uint32_t deviceAddress, uint16_t productId, uint16_t vendorId,
                               const char* serial, char* dest) {
    bool found = false;
    // dest must hold as many bytes as NicknameEntry::nickname. The first matching entry in list
    // order wins, and dest is left untouched when none matches. Note that productId comes before
    // vendorId in this signature.
    list_.queueApplyFirst(
        [&](NicknameEntry* e) {
            return deviceMatches(*e, deviceAddress, vendorId, productId, serial);
        },
        [&](NicknameEntry* e) {
            memcpy(dest, e->nickname, sizeof(e->nickname));
            found = true;
        });
    return found;
}

void Nicknames::saveDeviceNicknames() {
    // Writes four fields per entry: nickname and serial joined together, vendor and product as
    // four hex digits, then the serial's length for a serial entry or the address otherwise. For
    // example, a serial entry with vendor and product 0, nickname "Cam" and serial "S1" gives
    // "CamS1,0000,0000,2".
    std::string text;
    list_.queueForEach([](NicknameEntry*) { return true; },
                       [&](NicknameEntry* e) {
                           char buf[256];
                           if (e->isSerialEntry()) {
                               snprintf(buf, sizeof(buf), "%s%s,%04x,%04x,%u,", e->nickname,
                                        e->serial, e->vendorId, e->productId,
                                        static_cast<unsigned>(strlen(e->serial)));
                           } else {
                               snprintf(buf, sizeof(buf), "%s%s,%04x,%04x,%u,", e->nickname, "",
                                        e->vendorId, e->productId, e->address);
                           }
                           text += buf;
                       });
    // Only the final separator is dropped, and an empty list saves as an empty string.
    if (text.size() > 1 && text.back() == ',') text.pop_back();
    // setProperty returns 0 on failure; the list in memory stays as it is either way.
    if (setProperty("DeviceNicknames", text.c_str()) == 0) {
        logError("Error saving DeviceNicknames");
    }
}

void Nicknames::loadDeviceNicknames() {
    std::optional<std::string> setting = getStringProperty("DeviceNicknames");
    if (!setting) return;
    std::vector<std::string_view> fields = splitList(*setting, ',');
    char reason[160];
    // Fields come in groups of four. A missing or unreadable field in any group discards the whole
    // list through corrupt.
    for (size_t i = 0; i < fields.size(); i += 4) {
        // No more than a client may store: the first ones as stored are kept,
        // and the setting itself is left as it is until a change saves it.
        if (list_.queueCount() >= kMaxDeviceNicknames) {
            logWarning(
                "Warning, DeviceNicknames holds more than %zu nicknames: only the first %zu "
                "are used",
                kMaxDeviceNicknames, kMaxDeviceNicknames);
            return;
        }
        std::string_view first = fields[i];
        unsigned long vendor, product, count;
        if (i + 1 >= fields.size()) return corrupt("1st comma missing");
        if (!parseNumber(fields[i + 1], 16, &vendor)) {
            snprintf(reason, sizeof(reason), "invalid vendorId %.*s",
                     static_cast<int>(fields[i + 1].size()), fields[i + 1].data());
            return corrupt(reason);
        }
        if (i + 2 >= fields.size()) return corrupt("2nd comma missing");
        if (!parseNumber(fields[i + 2], 16, &product)) {
            snprintf(reason, sizeof(reason), "invalid productId %.*s",
                     static_cast<int>(fields[i + 2].size()), fields[i + 2].data());
            return corrupt(reason);
        }
        if (i + 3 >= fields.size()) return corrupt("3rd comma missing");
        if (!parseNumber(fields[i + 3], 10, &count)) {
            snprintf(reason, sizeof(reason), "invalid address %.*s",
                     static_cast<int>(fields[i + 3].size()), fields[i + 3].data());
            return corrupt(reason);
        }
        auto* e = new NicknameEntry;
        e->vendorId = static_cast<uint32_t>(vendor);
        e->productId = static_cast<uint32_t>(product);
        // A nonzero vendor marks an address entry. Vendor 0 marks a serial entry, whose fourth
        // field is the serial's length rather than an address.
        if (vendor != 0) {
            e->address = static_cast<uint32_t>(count);
            copyText(e->nickname, sizeof(e->nickname), first);
        } else {
            // The serial is the last count characters of the first field: "CamS1" with count 2
            // gives serial "S1" and nickname "Cam". A count longer than the field is corrupt.
            if (first.size() < count) {
                delete e;
                snprintf(reason, sizeof(reason), "serial nickname length wrong %u %u",
                         static_cast<unsigned>(first.size()), static_cast<unsigned>(count));
                return corrupt(reason);
            }
            copyText(e->serial, sizeof(e->serial), first.substr(first.size() - count));
            copyText(e->nickname, sizeof(e->nickname), first.substr(0, first.size() - count));
        }
        list_.queuePush(e);
    }
}

// Refuses the same characters as clientSerialStorable: control bytes, DEL, the comma that
// separates DeviceNicknames fields, and "${".
bool nicknameTextStorable(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ',') return false;
    }
    return text.find("${") == std::string_view::npos;
}

bool parseNicknameRequest(const uint8_t* payload, size_t length, NicknameRequest* out) {
    // At least 72 bytes are needed, the fields up to the end of the nickname. The nickname is cut
    // at 63 characters. The serial is read only from a request of 200 bytes or more and is cut at
    // 127. payloadLength is kept because matching and storing treat full and short requests
    // differently.
    if (length < 72) return false;
    NicknameRequest r;
    r.vendorId = getLe16(payload);
    r.productId = getLe16(payload + 2);
    r.address = getLe32(payload + 4);
    const char* nick = reinterpret_cast<const char*>(payload + 8);
    r.nickname.assign(nick, strnlen(nick, 63));
    if (length >= kRequestSize) {
        const char* serial = reinterpret_cast<const char*>(payload + 72);
        r.serial.assign(serial, strnlen(serial, 127));
    }
    r.payloadLength = length;
    *out = std::move(r);
    return true;
}

void Nicknames::changeNickname(uint16_t connectionId, const NicknameRequest& req) {
    // Refused text gets the same permission reply as a refusal by the hook.
    if (!nicknameTextStorable(req.nickname) || !nicknameTextStorable(req.serial)) {
        logRepeatedWarning(
            connectionId,
            "Warning, refusing nickname change for device %u: the nickname or serial "
            "holds a character DeviceNicknames cannot store",
            req.address);
        peers_.sendText(connectionId, "INSUFFICIENT_PERMISSIONS_MSG");
        return;
    }

    // The device's path and descriptors, when it is managed.
    DeviceSummary device = table_.summary(req.address);

    // The current nickname.
    char current[64] = {};
    // When no entry matches, current stays all zeros and the hook sees an empty nickname.
    list_.queueApplyFirst([&](NicknameEntry* e) { return requestMatches(*e, req); },
                          [&](NicknameEntry* e) { memcpy(current, e->nickname, 64); });

    // The hook decides by its exit status.
    ConnectionIdentity who;
    if (auto id = peers_.connectionIdentity(connectionId)) who = *id;
    char ipText[64];
    // $CLIENT_IP$ gets null when the peer address is unknown.
    const char* ip = who.peerKnown ? sockaddrToText(reinterpret_cast<const sockaddr*>(&who.peer),
                                                    ipText, sizeof(ipText))
                                   : nullptr;
    HookPair pairs[] = {{"$NICKNAME$", current},
                        {"$NEW_NICKNAME$", req.nickname.c_str()},
                        {"$CLIENT_ID$", who.clientId.c_str()},
                        {"$CLIENT_IP$", ip}};
    int status = 0;
    runDeviceHook(peers_, "onChangeNickname", req.vendorId, req.productId, nullptr,
                  device.sysfsPath.c_str(), req.address,
                  device.listed ? device.descriptors.get() : nullptr, pairs, &status);
    // Exit status 2 refuses the change with a reply; any other nonzero status drops it without
    // one.
    if (status == 2) {
        peers_.sendText(connectionId, "INSUFFICIENT_PERMISSIONS_MSG");
        return;
    }
    if (status != 0) return;

    // Apply, save and announce, one change at a time.
    MutexLock changing(&changeMu_);
    // Only an added nickname is bounded. Entries this request replaces are not counted, so
    // renaming stays possible at the limit, and a deletion (empty nickname) is never refused.
    if (!req.nickname.empty()) {
        size_t kept = 0;
        list_.queueForEach([&](NicknameEntry* e) { return !requestMatches(*e, req); },
                           [&kept](NicknameEntry*) { ++kept; });
        if (kept >= kMaxDeviceNicknames) {
            logRepeatedWarning(connectionId,
                               "Warning, refusing nickname change for device %u: %zu nicknames "
                               "are stored",
                               req.address, kept);
            peers_.sendText(connectionId, "INSUFFICIENT_PERMISSIONS_MSG");
            return;
        }
    }
    // Matching entries are removed and freed before the new one is pushed, so the request leaves
    // at most one entry of its own.
    list_.queueRemoveIf([&](NicknameEntry* e) { return requestMatches(*e, req); },
                        [](NicknameEntry* e) { delete e; });
    if (!req.nickname.empty()) {
        auto* e = new NicknameEntry;
        e->vendorId = req.vendorId;
        e->productId = req.productId;
        e->address = req.address;
        copyText(e->nickname, sizeof(e->nickname), req.nickname);
        // A serial entry stores vendor and product 0, which makes the saved form load back as a
        // serial entry.
        if (req.payloadLength >= kRequestSize && !req.serial.empty()) {
            e->vendorId = 0;
            e->productId = 0;
            copyText(e->serial, sizeof(e->serial), req.serial);
        }
        list_.queuePush(e);
    }
    // The list is saved on every applied change, deletions included.
    saveDeviceNicknames();

    // Every managed device the request names, not only the one at its
    // address: a vendor/product or serial entry names many at once.
    bool bySerial = req.payloadLength >= kRequestSize && !req.serial.empty();
    // 0xffff for both vendor and product asks for a match by address alone.
    bool addressOnly = req.vendorId == 0xffff && req.productId == 0xffff;
    std::vector<uint32_t> targets;
    table_.forEach(
        [&](const DeviceRecord& d) {
            if (addressOnly) return d.deviceAddress == req.address;
            if (bySerial) return req.serial == d.serial;
            return d.idVendor == req.vendorId && d.idProduct == req.productId &&
                   (req.address == 0 || d.deviceAddress == req.address);
        },
        [&](const DeviceRecord& d) { targets.push_back(d.deviceAddress); });
    // When no managed device matches, a nonzero address still gets its state sent.
    if (targets.empty() && req.address != 0) targets.push_back(req.address);
    for (uint32_t address : targets) sendDeviceState(table_, peers_, address, nullptr);
}

void Nicknames::handleChangeNicknameRequest(uint16_t connectionId, const MessageHeader* m) {
    size_t length = m->payloadLength.get();
    NicknameRequest req;
    if (!parseNicknameRequest(messagePayload(m), length, &req)) {
        logRepeatedWarning(connectionId, "Warning, nickname change of %zu bytes is too short",
                           length);
        return;
    }
    // The request is moved into a shared pointer so the task does not depend on m. A refused
    // submit drops the change without a reply.
    auto request = std::make_shared<NicknameRequest>(std::move(req));
    (void)pool_.submit([this, connectionId, request] { changeNickname(connectionId, *request); });
}

void Nicknames::waitForNicknameChanges() {
    pool_.waitIdle();
}

void Nicknames::stopNicknameChanges(std::chrono::milliseconds timeout) {
    // Waits up to timeout for changes to finish. If they do not, it closes the pool, ends the hook
    // scripts still awaited, and then waits with no limit.
    if (pool_.waitIdle(timeout)) return;
    pool_.close();
    // What still runs waits for a hook script.
    if (int n = endServerScripts(); n > 0) {
        logWarning("Warning, ended %d scripts of nickname changes at exit", n);
    }
    pool_.waitIdle();
}

}  // namespace kestrun
