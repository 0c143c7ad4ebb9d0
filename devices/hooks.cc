/*
 * Resolves and runs per-device hooks for events such as onReset and onUnbind. resolveDeviceHook
 * searches in order: the event.vendor.product property, the built-in table, the event.vendor
 * property, then the bare event property. executeHookCommand chooses on the command text alone. A
 * path ending in /bConfigurationValue becomes a usbfs set-configuration through DevicePeers,
 * power_cycle_port starts a port power cycle, and anything else runs as a shell command with the
 * path, address, ids and caller pairs substituted. The kHook* result says whether the hook was
 * handled, failed, continued or absent.
 */
#include "devices/hooks.h"

#include <strings.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/log.h"
#include "core/property_store.h"
#include "core/text.h"
#include "devices/device_peers.h"
#include "net/shell_command.h"

namespace kestrun {

namespace {

// An empty needle matches. Otherwise every offset is tried with strncasecmp, so "Racing WHEEL"
// contains "wheel".
bool containsNoCase(std::string_view text, std::string_view needle) {
    if (needle.empty()) return true;
    for (size_t i = 0; i + needle.size() <= text.size(); ++i) {
        if (strncasecmp(text.data() + i, needle.data(), needle.size()) == 0) return true;
    }
    return false;
}

// A row applies when event and vendor match and productId is -1 or equal. If productWord is set,
// the product text must also contain productWord or productWord2, ignoring case.
struct BuiltinHook {
    const char* event;
    uint16_t vendorId;
    int productId;            // -1: any
    const char* productWord;  // product text must contain one of these
    const char* productWord2;
    const char* command;
};

// Devices that must not be reset (steering wheels lose their calibration)
// and devices that only recover from an unbind by a port power cycle.
constexpr BuiltinHook kBuiltinHooks[] = {
    {"onReset", 0x046d, -1, "wheel", "driving", ""},
    {"onReset", 0x044f, -1, "wheel", nullptr, ""},
    {"onReset", 0x9886, 0x0001, nullptr, nullptr, ""},
    {"onUnbind", 0x088e, -1, nullptr, nullptr, "power_cycle_port"},
    {"onUnbind", 0x1677, 0x0054, nullptr, nullptr, "power_cycle_port"},
    {"onUnbind", 0x110a, 0x0407, nullptr, nullptr, "power_cycle_port"},
};

const BuiltinHook* findBuiltin(const char* event, uint16_t vendorId, uint16_t productId,
                               const char* productText) {
    for (const BuiltinHook& b : kBuiltinHooks) {
        // The first matching row wins; a null productText counts as empty, so rows with product
        // words never match it.
        if (strcmp(b.event, event) != 0 || b.vendorId != vendorId) continue;
        if (b.productId >= 0 && b.productId != productId) continue;
        if (b.productWord != nullptr) {
            std::string_view text = productText != nullptr ? productText : "";
            bool hit = containsNoCase(text, b.productWord) ||
                       (b.productWord2 != nullptr && containsNoCase(text, b.productWord2));
            if (!hit) continue;
        }
        return &b;
    }
    return nullptr;
}

// Splits on runs of spaces and tabs only; quotes are not understood, so words keep any quote
// characters.
std::vector<std::string> splitWords(std::string_view text) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
        if (i > start) words.emplace_back(text.substr(start, i - start));
    }
    return words;
}

// The hook's command sets the configuration through sysfs; the server does it
// itself through usbfs. Parsed from the administrator's own text, so no
// client value can turn a hook into a remap or change its value.
int remapSetConfig(DevicePeers& peers, const std::string& raw, uint32_t deviceAddress,
                   const uint8_t* descriptors) {
    std::vector<std::string> words = splitWords(raw);
    // Only the first word is checked, e.g. "echo 2 > .../bConfigurationValue" passes and "printf
    // ..." fails.
    if (words.empty() || (words[0] != "echo" && words[0] != "cat")) {
        logError("Failed to remap set config parse (cat/echo '%s')",
                 words.empty() ? "" : words[0].c_str());
        return kHookFailed;
    }
    if (words.size() < 2) {
        logError("Failed to remap set config parse (%s)", raw.c_str());
        return kHookFailed;
    }
    int value;
    if (words[1].find("bNumConfigurations") != std::string::npos) {
        if (descriptors == nullptr) {
            logError("Failed to remap set config parse (%s)", raw.c_str());
            return kHookFailed;
        }
        // With "bNumConfigurations" in the second word, the value is byte 17 of the caller's
        // descriptors.
        value = descriptors[17];
    } else {
        const char* p = words[1].c_str();
        // One leading quote is skipped and atoi reads the digits, so "'2'" gives 2 and non-numeric
        // text gives 0.
        if (*p == '"' || *p == '\'') ++p;
        value = atoi(p);
    }
    // The peers' set-configuration skips the onSetConfiguration hook, so a
    // remap written as that hook cannot call itself.
    int r = peers.syncSetConfig(deviceAddress, value == 0 ? -1 : value);
    if (r == 0) {
        logInfo("Successfully remapped and executed \"%s\"", raw.c_str());
        return kHookHandled;
    }
    // The error is taken as a magnitude, so a negative or positive r logs the same errno.
    int err = r < 0 ? -r : r;
    logError("Call to syncSetConfig %d Failed with err %d (%s)", value, err, strerror(err));
    return kHookFailed;
}

}  // namespace

// Folds both results into one int: a negative start error as it is, otherwise the wait status.
int runShellCommand(const ShellCommand& command) {
    int status = 0;
    int r = runShellCommand(command, &status);
    return r < 0 ? r : status;
}

std::optional<ResolvedHook> resolveDeviceHook(const char* event, uint16_t vendorId,
                                              uint16_t productId, const char* productText) {
    char key[32];
    // Ids are four hex digits each, e.g. "onReset.001a.0002"; snprintf truncates the key if the
    // event name is long.
    snprintf(key, sizeof(key), "%s.%04x.%04x", event, vendorId, productId);
    if (auto v = getRawStringProperty(key)) return ResolvedHook{*v, key};
    // A built-in row outranks the vendor-only and bare-event properties but not the exact
    // vendor.product property; its key is still the full one, which only appears in log lines.
    if (const BuiltinHook* b = findBuiltin(event, vendorId, productId, productText)) {
        return ResolvedHook{b->command, key};
    }
    snprintf(key, sizeof(key), "%s.%04x", event, vendorId);
    if (auto v = getRawStringProperty(key)) return ResolvedHook{*v, key};
    // The bare event property uses the event name itself as its key.
    if (auto v = getRawStringProperty(event)) return ResolvedHook{*v, event};
    return std::nullopt;
}

int runDeviceHook(DevicePeers& peers, const char* event, uint16_t vendorId, uint16_t productId,
                  const char* productText, const char* sysfsPath, uint32_t deviceAddress,
                  const uint8_t* descriptors, std::span<const HookPair> pairs, int* exitStatus) {
    std::optional<ResolvedHook> hook = resolveDeviceHook(event, vendorId, productId, productText);
    if (!hook) return kHookNone;
    return executeHookCommand(peers, hook->command, hook->key, sysfsPath, deviceAddress, vendorId,
                              productId, descriptors, pairs, exitStatus);
}

int executeHookCommand(DevicePeers& peers, const std::string& command, const std::string& keyText,
                       const char* sysfsPath, uint32_t deviceAddress, uint16_t vendorId,
                       uint16_t productId, const uint8_t* descriptors,
                       std::span<const HookPair> pairs, int* exitStatus) {
    // What the hook means is decided on the administrator's text alone.
    size_t slash = command.rfind('/');
    // The last slash is used, so the command must end exactly in /bConfigurationValue.
    bool remap = slash != std::string::npos &&
                 command.compare(slash, std::string::npos, "/bConfigurationValue") == 0;
    if (remap) return remapSetConfig(peers, command, deviceAddress, descriptors);
    // The whole command is compared, ignoring case.
    if (strcasecmp(command.c_str(), "power_cycle_port") == 0) {
        peers.startPortPowerCycle(deviceAddress);
        return kHookHandled;
    }
    // "#continue" anywhere in the text makes a successful run return kHookContinue without
    // touching *exitStatus.
    bool continues = command.find("#continue") != std::string::npos;

    char address[16], vendor[8], product[8];
    snprintf(address, sizeof(address), "%u", deviceAddress);
    snprintf(vendor, sizeof(vendor), "%04x", vendorId);
    snprintf(product, sizeof(product), "%04x", productId);
    std::vector<ShellWord> words;
    if (sysfsPath != nullptr) words.push_back({"$DEVPATH$", sysfsPath});
    // shown has only $DEVPATH$ substituted and is what the logs print, so the address, ids and
    // caller pairs never appear in log lines.
    ShellCommand shown = substituteShellWords(command, words);
    words.push_back({"$ADDRESS$", address});
    words.push_back({"$VENDOR_ID$", vendor});
    words.push_back({"$PRODUCT_ID$", product});
    for (const HookPair& p : pairs) {
        // Pairs with a null token or value are skipped.
        if (p.token != nullptr && p.value != nullptr) words.push_back({p.token, p.value});
    }
    ShellCommand full = substituteShellWords(command, words);

    int status = runShellCommand(full);
    // Only a start failure fails the hook; any exit code or signal still counts as handled or
    // continued.
    if (status < 0) {
        logError("Error %d executing hook \"%s\" for %s", -status, shown.text.c_str(),
                 keyText.c_str());
        return kHookFailed;
    }
    if (continues) {
        logInfo("Executed \"%s\" for %s, continuing", shown.text.c_str(), keyText.c_str());
        return kHookContinue;
    }
    logInfo("Executed \"%s\" for %s", shown.text.c_str(), keyText.c_str());
    // A signal sets *exitStatus to -1 and a normal exit sets its code; otherwise *exitStatus is
    // left as it was.
    if (exitStatus != nullptr) {
        if (WIFSIGNALED(status)) {
            int err = errno;
            logError("Error %d (%s) unhandled signal %d:%d running hook", err, strerror(err),
                     WEXITSTATUS(status), WTERMSIG(status));
            *exitStatus = -1;
        } else if (WIFEXITED(status)) {
            *exitStatus = WEXITSTATUS(status);
        }
    }
    return kHookHandled;
}

}  // namespace kestrun
