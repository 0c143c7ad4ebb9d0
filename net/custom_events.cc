// Custom events (type 47): a client adds an empty entry to the configuration
// that the administrator then fills in, and removes such entries by name.
//
// A client must never undo the administrator. Keys the server reads as
// settings or scripts are never created, blanked or removed: for them an
// empty value is a setting of its own (an empty gate refuses everyone, an
// empty port reads as 0). Per-device hook keys are never blanked or removed
// either, but may be created empty: an empty hook command means no hook, so
// such a placeholder changes nothing until the administrator fills it in.
// Every other name is created and removed as the client asks, within bounds
// on its length and on the number of empty keys.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "core/log.h"
#include "core/property_store.h"
#include "net/client_text.h"
#include "net/dispatch.h"

namespace kestrun {

namespace {

// Settings and scripts the server reads.
constexpr const char* kServerKeys[] = {
    "SSLCert",
    "SSLCAFile",
    "SSLCRLFile",
    "SSLUseClientCerts",
    "SSLPort",
    "RemoteAdmin",
    "RemoteAdminPassword",
    "HideClientInfo",
    "EnableIsoZeroCopy",
    "EnableBulkIntZeroCopy",
    "MinIsoZeroCopySize",
    "MinBulkIntZeroCopySize",
    "ClientIdMap",
    "PingTimeout",
    "PingInterval",
    "TraceMsgs",
    "CompressionLimit",
    "ControlTimeout",
    "AutoAttachToKernel",
    "UseAVAHI",
    "UseAVAHIServiceFile",
    "MDNSServiceName",
    "DNSFriendlyName",
    "UdevMode",
    "TCPPort",
    "NetworkInterface",
    "ReverseClients",
    "SSLReverseClients",
    "ReverseClientsPort",
    "SSLReverseClientsPort",
    "ReverseClientsRetryPeriod",
    "ServerName",
    "Hostname",
    "IgnoredDevices",
    "AllowedDevices",
    "IgnoredBuses",
    "ClaimPorts",
    "ClaimPort",
    "DeviceNicknames",
    "onClientConnect",
    "onClientDisconnect",
    "OnServerRename",
    "OnAddReverseClient",
    "OnRemoveReverseClient",
    "ClientAuthorization",
    "ClientDeauthorization",
    "OnDeviceKick",
    "OnDeviceIgnore",
    "OnDeviceUnignore",
};

// Per-device hook events; their keys are E, E.vvvv and E.vvvv.pppp.
constexpr const char* kHookEvents[] = {
    "onReset",  "onResetEp",      "onClearHalt",    "onSetConfiguration", "onBind",
    "onUnbind", "onPassToKernel", "onDeviceUnplug", "onEnumeration",      "onChangeNickname",
};

enum class KeyUse { kUnread, kHook, kServer };

bool equalNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool fourHexDigits(std::string_view part) {
    return part.size() == 4 && std::all_of(part.begin(), part.end(), [](char c) {
               return isxdigit(static_cast<unsigned char>(c)) != 0;
           });
}

KeyUse keyUse(std::string_view key) {
    for (const char* k : kServerKeys) {
        if (equalNoCase(k, key)) return KeyUse::kServer;
    }
    size_t dot = key.find('.');
    std::string_view event = key.substr(0, dot);
    bool hookEvent = std::any_of(std::begin(kHookEvents), std::end(kHookEvents),
                                 [event](const char* e) { return equalNoCase(e, event); });
    if (!hookEvent) return KeyUse::kUnread;
    // Lookups format the ids with "%04x": any other tail is never read.
    for (int part = 0; part < 2 && dot != std::string_view::npos; ++part) {
        size_t next = key.find('.', dot + 1);
        if (!fourHexDigits(key.substr(dot + 1, next - dot - 1))) return KeyUse::kUnread;
        dot = next;
    }
    return dot == std::string_view::npos ? KeyUse::kHook : KeyUse::kUnread;
}

// True when some pair of key holds a non-empty value.
bool holdsValue(const std::string& key) {
    bool found = false;
    propertyStore().forEachProperty([&](const PropertyPair& pair) {
        if (!pair.value.empty() && equalNoCase(pair.key, key)) found = true;
    });
    return found;
}

size_t emptyPairs() {
    size_t n = 0;
    propertyStore().forEachProperty([&n](const PropertyPair& pair) { n += pair.value.empty(); });
    return n;
}

// Two clients' events must not interleave between the check and the change.
Mutex gCustomEventMu;

// At most this much of a client's name or value goes into a log line.
constexpr int kShown = static_cast<int>(kMaxClientKeyLength);

}  // namespace

void handleCustomEventRequest(uint16_t, const MessageHeader* m) {
    ClientText t = clientText(m, m->payloadLength);
    size_t eq = t.text.find('=');
    if (eq == std::string_view::npos) return;
    std::string name(t.text.substr(0, eq));
    std::string value(t.text.substr(eq + 1));
    auto refuse = [&] {
        logWarning(
            "Not setting custom event \"%.*s=%.*s\". Please edit config.ini directly instead",
            kShown, name.c_str(), kShown, value.c_str());
    };
    bool remove = strcasecmp(value.c_str(), "REMOVE") == 0;
    if ((!remove && !value.empty()) || !t.acceptable(false) || name.empty() ||
        name.size() > kMaxClientKeyLength) {
        refuse();
        return;
    }
    KeyUse use = keyUse(name);

    MutexLock l(&gCustomEventMu);
    if (remove) {
        if (use != KeyUse::kUnread) {
            refuse();
            return;
        }
        propertyStore().removeProperty(name);
        logInfo("Removed custom event \"%s=%s\"", name.c_str(), value.c_str());
        return;
    }
    if (use == KeyUse::kServer || (use == KeyUse::kHook && holdsValue(name))) {
        refuse();
        return;
    }
    if (!getRawStringProperty(name) && emptyPairs() >= kMaxCustomEventKeys) {
        logWarning("Not setting custom event \"%s=%s\": config.ini holds %zu empty keys already",
                   name.c_str(), value.c_str(), kMaxCustomEventKeys);
        return;
    }
    if (setProperty(name, "") != 1) {
        refuse();
        return;
    }
    logInfo("Set custom event \"%s=%s\"", name.c_str(), value.c_str());
}

}  // namespace kestrun
