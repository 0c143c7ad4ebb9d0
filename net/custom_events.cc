// Custom events (type 47): a client adds an empty entry to the configuration
// that the administrator then fills in, and removes such entries by name.
//
// A client must never undo the administrator. No key the server reads is
// created, blanked or removed by a client, whether it names a setting, an
// event script or a per-device hook: for each of them an empty value means
// something of its own (an empty gate refuses everyone, an empty port reads
// as 0, an empty hook replaces its operation with nothing, so an empty
// onReset.vvvv.pppp stops that device's resets). Every other name is created
// and removed as the client asks, within bounds on its length and on the
// number of empty keys.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "core/log.h"
#include "core/property_store.h"
#include "core/settings_table.h"
#include "net/client_text.h"
#include "net/dispatch.h"

namespace kestrun {

namespace {

// Per-device hook events; their keys are E, E.vvvv and E.vvvv.pppp.
constexpr const char* kHookEvents[] = {
    "onReset",  "onResetEp",      "onClearHalt",    "onSetConfiguration", "onBind",
    "onUnbind", "onPassToKernel", "onDeviceUnplug", "onEnumeration",      "onChangeNickname",
};

bool equalNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool fourHexDigits(std::string_view part) {
    return part.size() == 4 && std::all_of(part.begin(), part.end(), [](char c) {
               return isxdigit(static_cast<unsigned char>(c)) != 0;
           });
}

// E, E.vvvv or E.vvvv.pppp of a hook event. Lookups format the ids with
// "%04x": any other tail is never read.
bool isHookKey(std::string_view key) {
    size_t dot = key.find('.');
    std::string_view event = key.substr(0, dot);
    bool hookEvent = std::any_of(std::begin(kHookEvents), std::end(kHookEvents),
                                 [event](const char* e) { return equalNoCase(e, event); });
    if (!hookEvent) return false;
    for (int part = 0; part < 2 && dot != std::string_view::npos; ++part) {
        size_t next = key.find('.', dot + 1);
        if (!fourHexDigits(key.substr(dot + 1, next - dot - 1))) return false;
        dot = next;
    }
    return dot == std::string_view::npos;
}

// The settings and scripts the server reads are the settings table's rows.
bool serverReads(std::string_view key) {
    if (isHookKey(key)) return true;
    const SettingRow* row = findSetting(key);
    return row != nullptr && !row->clientMayChange;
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

void handleCustomEventRequest(uint16_t connectionId, const MessageHeader* m) {
    ClientText t = clientText(m, m->payloadLength.get());
    size_t eq = t.text.find('=');
    if (eq == std::string_view::npos) return;
    std::string name(t.text.substr(0, eq));
    std::string value(t.text.substr(eq + 1));
    auto refuse = [&] {
        logRepeatedWarning(
            connectionId,
            "Not setting custom event \"%.*s=%.*s\". Please edit config.ini directly instead",
            kShown, name.c_str(), kShown, value.c_str());
    };
    bool remove = strcasecmp(value.c_str(), "REMOVE") == 0;
    if ((!remove && !value.empty()) || !t.acceptable(false) || name.empty() ||
        name.size() > kMaxClientKeyLength || serverReads(name)) {
        refuse();
        return;
    }

    MutexLock l(&gCustomEventMu);
    if (remove) {
        propertyStore().removeProperty(name);
        logInfo("Removed custom event \"%s=%s\"", name.c_str(), value.c_str());
        return;
    }
    if (!getRawStringProperty(name) && emptyPairs() >= kMaxCustomEventKeys) {
        logRepeatedWarning(connectionId,
                           "Not setting custom event \"%s=%s\": config.ini holds %zu empty keys "
                           "already",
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
