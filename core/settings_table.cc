/*
 * Holds the constant table of setting rows and the functions built on it: lookup by name, loading
 * one start-up step into a ServerSettings, the static defaults, point-of-use boolean reads and the
 * README table. Main calls loadSettings once per step, and each call writes only that step's
 * fields. A row with onlyWith depends on the named row having been loaded before it, in an earlier
 * step or above it in the table. A default is either a fixed text or a platform function that
 * consults platformInfo() each time it is called. Lookup, loading and the README follow table
 * order.
 */
#include "core/settings_table.h"

#include <strings.h>

#include <charconv>
#include <cstring>

#include "core/log.h"
#include "core/platform.h"

namespace kestrun {

namespace {

using S = ServerSettings;
using T = SettingType;
using Step = SettingStep;

// Platform defaults are functions rather than texts so that platformInfo() is asked when a row is
// read. The table itself holds only constants. The rows that use them carry a shownDefault for the
// README.
const char* autoAttachDefault() {
    return platformInfo().defaultAutoAttach;
}
// Returned as text like every other default; readers of this integer row parse it themselves.
const char* tcpPortDefault() {
    return platformInfo().platformId == PLATFORM_SYNOLOGY ? "17570" : "12801";
}
const char* serverNameDefault() {
    return platformInfo().defaultServerName;
}

constexpr const char* kEachEvent = "each time the event happens";
constexpr const char* kEachAdmission = "each device admission";

// Start-up rows first, in the order main reads them; then the keys read
// where they are used, by subsystem.
constexpr SettingRow kSettings[] = {
    {.name = "SSLCert",
     .type = T::kText,
     .step = Step::kTls,
     .textField = &S::sslCert,
     .startLog = "Using SSL Server certificate at %s",
     .meaning = "PEM file with the server's certificate and key; set, the server runs TLS only"},
    {.name = "SSLCAFile",
     .type = T::kText,
     .step = Step::kTls,
     .textField = &S::sslCaFile,
     .onlyWith = "SSLCert",
     .startLog = "Using SSL CA at %s",
     .meaning = "CA certificates (PEM) that client certificates are checked against"},
    {.name = "SSLCRLFile",
     .type = T::kText,
     .step = Step::kTls,
     .textField = &S::sslCrlFile,
     .onlyWith = "SSLCert",
     .startLog = "Using SSL CRL's at %s",
     .meaning = "revocation lists (PEM); read only with `SSLCAFile`"},
    // The start-up read only logs it; the handshake decides by its own read.
    {.name = "SSLUseClientCerts",
     .type = T::kBool,
     .defaultText = "0",
     .step = Step::kTls,
     .onlyWith = "SSLCert",
     .startLog = "Clients are required to use SSL Client certificates",
     .atUse = "each TLS handshake",
     .meaning = "1: a client must show a certificate from `SSLCAFile`"},
    {.name = "RemoteAdmin",
     .type = T::kBool,
     .step = Step::kInitialise,
     .boolField = &S::remoteAdmin,
     .meaning = "1: the hello reply's remote-administration flag is set"},
    {.name = "RemoteAdminPassword",
     .type = T::kText,
     .step = Step::kInitialise,
     .textField = &S::remoteAdminPassword,
     .onlyWith = "RemoteAdmin",
     .meaning = "kept with `RemoteAdmin`"},
    {.name = "HideClientInfo",
     .type = T::kBool,
     .defaultText = "0",
     .step = Step::kInitialise,
     .boolField = &S::hideClientInfo,
     .meaning = "1: device information asks clients to hide the holder's identity"},
    // The transfer switches stay as read for the whole run; the capture's
    // probe of the device reads the configuration again.
    {.name = "EnableIsoZeroCopy",
     .type = T::kBool,
     .defaultText = "0",
     .step = Step::kZeroCopy,
     .boolField = &S::enableIsoZeroCopy,
     .atUse = "start-up; each capture probes the device again",
     .meaning = "isochronous transfers use mapped buffers"},
    {.name = "EnableBulkIntZeroCopy",
     .type = T::kBool,
     .defaultText = "0",
     .step = Step::kZeroCopy,
     .boolField = &S::enableBulkIntZeroCopy,
     .atUse = "start-up; each capture probes the device again",
     .meaning = "bulk and interrupt transfers use mapped buffers"},
    {.name = "MinIsoZeroCopySize",
     .type = T::kInt,
     .defaultText = "16384",
     .step = Step::kZeroCopy,
     .intField = &S::minIsoZeroCopySize,
     .meaning = "smaller isochronous replies use the heap"},
    {.name = "MinBulkIntZeroCopySize",
     .type = T::kInt,
     .defaultText = "16384",
     .step = Step::kZeroCopy,
     .intField = &S::minBulkIntZeroCopySize,
     .meaning = "smaller bulk and interrupt replies use the heap"},
    {.name = "ClientIdMap",
     .type = T::kRawText,
     .step = Step::kClientIdMap,
     .textField = &S::clientIdMap,
     .meaning = "`from,to,...` pairs: a client id that equals `from` becomes `to`"},
    {.name = "PingTimeout",
     .type = T::kInt,
     .defaultText = "9",
     .step = Step::kServices,
     .intField = &S::pingTimeout,
     .meaning = "seconds of silence after which a client is dropped"},
    {.name = "TraceMsgs",
     .type = T::kBool,
     .defaultText = "0",
     .step = Step::kServices,
     .boolField = &S::traceMsgs,
     .meaning = "1: log every message sent and received"},
    {.name = "ControlTimeout",
     .type = T::kInt,
     .defaultText = "3",
     .step = Step::kTransfer,
     .intField = &S::controlTimeout,
     .meaning = "control transfer time-out, seconds"},
    {.name = "UdevMode",
     .type = T::kBool,
     .defaultText = "0",
     .step = Step::kHotplug,
     .boolField = &S::udevMode,
     .meaning = "1: follow hot-plug through udev's reports instead of the kernel's"},
    {.name = "UseAVAHI",
     .type = T::kBool,
     .defaultText = "1",
     .step = Step::kAdvertisement,
     .boolField = &S::useAvahi,
     .meaning = "announce the server by DNS-SD"},

    // Start-up (the autoprobe switch), and each decision about a device.
    {.name = "AutoAttachToKernel",
     .type = T::kBool,
     .platformDefault = autoAttachDefault,
     .shownDefault = "1",
     .atUse = "start-up; each admission and unbind",
     .meaning = "hand devices back to kernel drivers; otherwise drivers_autoprobe is 0 while "
                "kestrund runs (restored at exit)"},

    // Network services, connections and reverse clients.
    {.name = "TCPPort",
     .type = T::kInt,
     .platformDefault = tcpPortDefault,
     .shownDefault = "12801 (17570 on Synology)",
     .atUse = "when the listener opens",
     .meaning = "plain TCP listener"},
    {.name = "SSLPort",
     .type = T::kInt,
     .defaultText = "12802",
     .atUse = "when the listener opens",
     .meaning = "TLS listener"},
    {.name = "NetworkInterface",
     .type = T::kText,
     .shownDefault = "all addresses",
     .atUse = "when the listener opens",
     .meaning = "address or host name of this machine to listen on"},
    {.name = "CompressionLimit",
     .type = T::kInt,
     .defaultText = "384",
     .atUse = "each connection",
     .meaning = "LZ4-compress messages longer than this"},
    {.name = "PingInterval",
     .type = T::kInt,
     .defaultText = "4",
     .atUse = "each connection",
     .meaning = "seconds between keep-alive pings"},
    // The list is read on each pass and edited by clients' requests.
    {.name = "ReverseClients",
     .type = T::kRawText,
     .atUse = "each connect pass",
     .meaning = "hosts to connect out to"},
    {.name = "SSLReverseClients",
     .type = T::kRawText,
     .atUse = "each connect pass",
     .meaning = "hosts to connect out to over TLS"},
    {.name = "ReverseClientsPort",
     .type = T::kInt,
     .defaultText = "12803",
     .atUse = "each connect pass",
     .meaning = "port of a reverse client entry without one"},
    {.name = "SSLReverseClientsPort",
     .type = T::kInt,
     .defaultText = "12804",
     .atUse = "each connect pass",
     .meaning = "the same for `SSLReverseClients`"},
    {.name = "ReverseClientsRetryPeriod",
     .type = T::kInt,
     .defaultText = "15",
     .atUse = "when the connector starts",
     .meaning = "seconds between connect passes"},
    // Written by a rename.
    {.name = "ServerName",
     .type = T::kText,
     .platformDefault = serverNameDefault,
     .shownDefault = "`Lirra ($SERIAL$)`",
     .atUse = "each reply that names the server",
     .meaning = "name shown to clients"},
    {.name = "Hostname",
     .type = T::kText,
     .defaultText = "$HOSTNAME$",
     .shownDefault = "`$HOSTNAME$`",
     .atUse = "each reply that names the server",
     .meaning = "host name shown to clients; `$HOSTNAME$`: the system's"},

    // Advertisement, read afresh at each start.
    {.name = "UseAVAHIServiceFile",
     .type = T::kBool,
     .defaultText = "1",
     .atUse = "when the advertisement starts",
     .meaning = "announce through avahi's service file where avahi runs"},
    {.name = "DNSFriendlyName",
     .type = T::kText,
     .defaultText = "LIRRA USB Sharing",
     .shownDefault = "`LIRRA USB Sharing`",
     .atUse = "when the advertisement starts",
     .meaning = "the DNS-SD instance name"},
    {.name = "MDNSServiceName",
     .type = T::kText,
     .defaultText = "_lrusb._tcp",
     .shownDefault = "`_lrusb._tcp`",
     .atUse = "when the advertisement starts",
     .meaning = "the DNS-SD service type"},

    // Device admission; IgnoredDevices is also edited by clients' requests.
    {.name = "IgnoredDevices",
     .type = T::kText,
     .shownDefault = "by platform",
     .atUse = kEachAdmission,
     .meaning = "`vendor/product[/serial]` list of devices that are not taken"},
    {.name = "AllowedDevices",
     .type = T::kText,
     .atUse = kEachAdmission,
     .meaning = "`vendor/product` list: when set, only these are taken"},
    {.name = "IgnoredBuses",
     .type = T::kText,
     .atUse = kEachAdmission,
     .meaning = "bus names whose devices are not taken"},
    {.name = "ClaimPorts",
     .type = T::kBool,
     .atUse = kEachAdmission,
     .meaning = "1: claim every port of every hub found at start-up"},
    {.name = "ClaimPort",
     .type = T::kText,
     .atUse = kEachAdmission,
     .meaning = "hub ports to claim: the hub's device address, then the port digit"},
    // Loaded into the nickname list at start-up, rewritten on each change.
    {.name = "DeviceNicknames",
     .type = T::kText,
     .atUse = "start-up, by the nickname list",
     .meaning = "the devices' nicknames"},

    // Event scripts: each runs when its event happens.
    {.name = "onClientConnect", .type = T::kText, .atUse = kEachEvent, .meaning = "event script"},
    {.name = "onClientDisconnect",
     .type = T::kText,
     .atUse = kEachEvent,
     .meaning = "event script"},
    {.name = "OnServerRename", .type = T::kRawText, .atUse = kEachEvent, .meaning = "event script"},
    {.name = "OnAddReverseClient",
     .type = T::kText,
     .atUse = kEachEvent,
     .meaning = "event script"},
    {.name = "OnRemoveReverseClient",
     .type = T::kText,
     .atUse = kEachEvent,
     .meaning = "event script"},
    {.name = "ClientAuthorization",
     .type = T::kRawText,
     .atUse = kEachEvent,
     .meaning = "event script; its exit status decides a bind"},
    {.name = "ClientDeauthorization",
     .type = T::kRawText,
     .atUse = kEachEvent,
     .meaning = "event script"},
    {.name = "OnDeviceKick", .type = T::kRawText, .atUse = kEachEvent, .meaning = "event script"},
    {.name = "OnDeviceIgnore", .type = T::kText, .atUse = kEachEvent, .meaning = "event script"},
    {.name = "OnDeviceUnignore", .type = T::kText, .atUse = kEachEvent, .meaning = "event script"},
};

// Tests the row named by another row's onlyWith against s: a boolean field gives its value, and a
// text field counts as on whenever it holds a value, even an empty one. A row with neither field
// is never on.
bool isOn(const SettingRow& row, const ServerSettings& s) {
    if (row.boolField != nullptr) return s.*row.boolField;
    if (row.textField != nullptr) return (s.*row.textField).has_value();
    return false;
}

// Parsing stops at the first non-digit, so "384" gives 384. nullptr, or text without leading
// digits, gives 0 because from_chars leaves n untouched when it fails.
int32_t intDefault(const char* text) {
    int32_t n = 0;
    if (text != nullptr) (void)std::from_chars(text, text + strlen(text), n);
    return n;
}

// Feeds the README's type column; the empty text after the switch covers values outside the four
// enumerators.
const char* typeText(SettingType type) {
    switch (type) {
        case SettingType::kBool:
            return "boolean";
        case SettingType::kInt:
            return "integer";
        case SettingType::kText:
            return "text";
        case SettingType::kRawText:
            return "raw text";
    }
    return "";
}

}  // namespace

std::span<const SettingRow> settingsTable() {
    return kSettings;
}

// Linear scan in table order. The length test is needed because strncasecmp compares only
// name.size() characters: without it "SSL" would match "SSLCert". The bounded compare also means
// name need not end in a NUL. "sslcert" finds the SSLCert row.
const SettingRow* findSetting(std::string_view name) {
    for (const SettingRow& row : kSettings) {
        if (strlen(row.name) == name.size() && strncasecmp(row.name, name.data(), name.size()) == 0)
            return &row;
    }
    return nullptr;
}

// A platform function wins over defaultText, and it is called afresh each time. A row with neither
// gives nullptr, which the getters take as no default.
const char* settingDefault(const SettingRow& row) {
    return row.platformDefault != nullptr ? row.platformDefault() : row.defaultText;
}

// Only rows of the given step are touched, each on its own field, so other fields of s keep what
// earlier steps or defaultServerSettings put there.
void loadSettings(SettingStep step, PropertyStore& store, ServerSettings& s) {
    for (const SettingRow& row : kSettings) {
        if (row.step != step) continue;
        // s is tested as it stands now, so the named row must already be loaded. SSLCAFile is read
        // only once SSLCert, the row above it, has set sslCert, and RemoteAdminPassword only when
        // RemoteAdmin was read as 1.
        if (row.onlyWith != nullptr && !isOn(*findSetting(row.onlyWith), s)) continue;
        const char* def = settingDefault(row);
        std::optional<std::string> text;
        bool on = false;
        // on records whether the value counts as set for the start-up log: a boolean's result, or
        // for text whether the store returned a value. Integer rows leave it false and never log.
        switch (row.type) {
            case SettingType::kBool:
                // SSLUseClientCerts has no field; it is still read here so that its start-up log
                // can fire, but its value is not kept.
                on = store.getBoolProperty(row.name, def);
                if (row.boolField != nullptr) s.*row.boolField = on;
                break;
            case SettingType::kInt:
                if (row.intField != nullptr) {
                    // Integer defaults are kept as text and parsed here; with no
                    // MinIsoZeroCopySize key the default "16384" yields 16384.
                    s.*row.intField = store.getIntProperty(row.name, intDefault(def));
                }
                break;
            case SettingType::kText:
            case SettingType::kRawText:
                // kText goes through the expanding getter and kRawText through the raw one. The
                // optional is stored whole, replacing whatever the field held, including a default
                // from defaultServerSettings.
                text = row.type == SettingType::kText ? store.getStringProperty(row.name, def)
                                                      : store.getRawStringProperty(row.name, def);
                if (row.textField != nullptr) s.*row.textField = text;
                on = text.has_value();
                break;
        }
        // SSLCert set to a path logs "Using SSL Server certificate at <path>". A boolean's text
        // goes in as the argument to "%s", so it is printed literally.
        if (row.startLog != nullptr && on) {
            // The texts hold a "%s" only where the value is text.
            if (text) {
                logInfo(row.startLog, text->c_str());
            } else {
                logInfo("%s", row.startLog);
            }
        }
    }
}

ServerSettings defaultServerSettings() {
    // Starts from the zeros of ServerSettings{}; each row that names a field overwrites that
    // field.
    ServerSettings s;
    for (const SettingRow& row : kSettings) {
        // Platform defaults are known only after detection; no field has one.
        const char* def = row.defaultText;
        // A boolean is true only for the text "1": UseAVAHI's "1" gives true, while "0" or no
        // default gives false.
        if (row.boolField != nullptr) s.*row.boolField = def != nullptr && strcmp(def, "1") == 0;
        // PingTimeout's "9" gives 9 and ControlTimeout's "3" gives 3; a row without a default
        // gives 0.
        if (row.intField != nullptr) s.*row.intField = intDefault(def);
        // A text field with no default stays empty, so sslCert starts unset and tls() starts
        // false.
        if (row.textField != nullptr && def != nullptr) s.*row.textField = def;
    }
    return s;
}

// Reads the store on every call, with the same default loadSettings would use, so
// AutoAttachToKernel falls back to the platform's value.
bool readBoolSetting(const SettingRow& row, PropertyStore& store) {
    return store.getBoolProperty(row.name, settingDefault(row));
}

std::string shownSettingDefault(const SettingRow& row) {
    // TCPPort shows its shownDefault text, PingTimeout shows "9", ClaimPorts "0" and
    // AllowedDevices "none".
    if (row.shownDefault != nullptr) return row.shownDefault;
    if (row.defaultText != nullptr) return row.defaultText;
    // An absent boolean is off.
    return row.type == SettingType::kBool ? "0" : "none";
}

std::string settingsReadmeTable() {
    std::string out =
        "| key | type | default | read | set by a custom event | |\n"
        "|---|---|---|---|---|---|\n";
    // PingTimeout yields "| `PingTimeout` | integer | 9 | start-up | no | seconds of silence after
    // which a client is dropped |", because it has no atUse and clientMayChange is false.
    for (const SettingRow& row : kSettings) {
        const char* read = row.atUse != nullptr ? row.atUse : "start-up";
        out.append("| `").append(row.name).append("` | ").append(typeText(row.type));
        out.append(" | ").append(shownSettingDefault(row)).append(" | ").append(read);
        out.append(" | ").append(row.clientMayChange ? "yes" : "no");
        out.append(" | ").append(row.meaning).append(" |\n");
    }
    return out;
}

}  // namespace kestrun
