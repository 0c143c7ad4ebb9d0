// Custom events (type 47): a client adds an empty event entry that the
// administrator then fills in, and removes such entries by name. It can
// neither undo the administrator's work (a key that holds a command) nor touch
// the server's plain settings.
#include <strings.h>

#include <string>

#include "core/log.h"
#include "core/property_store.h"
#include "net/client_text.h"
#include "net/dispatch.h"

namespace kestrun {

namespace {

// Settings that are not events; a client never writes or removes these.
constexpr const char* kPlainSettings[] = {
    "SSLCert",
    "SSLCAFile",
    "SSLCRLFile",
    "SSLUseClientCerts",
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
    "SSLPort",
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
};

bool plainSetting(const std::string& key) {
    for (const char* name : kPlainSettings) {
        if (strcasecmp(name, key.c_str()) == 0) return true;
    }
    return false;
}

// True when some pair of key holds a non-empty value.
bool holdsValue(const std::string& key) {
    bool found = false;
    propertyStore().forEachProperty([&](const PropertyPair& pair) {
        if (!pair.value.empty() && strcasecmp(pair.key.c_str(), key.c_str()) == 0) found = true;
    });
    return found;
}

// Two clients' events must not interleave between the check and the change.
Mutex gCustomEventMu;

}  // namespace

void handleCustomEventRequest(uint16_t, const MessageHeader* m) {
    ClientText t = clientText(m, m->payloadLength);
    size_t eq = t.text.find('=');
    if (eq == std::string_view::npos) return;
    std::string name(t.text.substr(0, eq));
    std::string value(t.text.substr(eq + 1));
    auto refuse = [&] {
        ClientText shownName{name, false}, shownValue{value, false};
        logWarning("Not setting custom event \"%s=%s\". Please edit config.ini directly instead",
                   shownName.printable().c_str(), shownValue.printable().c_str());
    };
    if (!t.acceptable(false) || name.empty() || plainSetting(name)) {
        refuse();
        return;
    }

    MutexLock l(&gCustomEventMu);
    if (strcasecmp(value.c_str(), "REMOVE") == 0) {
        if (holdsValue(name)) {
            refuse();
            return;
        }
        propertyStore().removeProperty(name);
        logInfo("Removed custom event \"%s=%s\"", name.c_str(), value.c_str());
    } else if (value.empty()) {
        if (holdsValue(name) || setProperty(name, "") != 1) {
            refuse();
            return;
        }
        logInfo("Set custom event \"%s=%s\"", name.c_str(), value.c_str());
    } else {
        refuse();
    }
}

}  // namespace kestrun
