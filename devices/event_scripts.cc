/*
 * Runs the device event scripts that decide a client's kick, ignore and unignore requests. Each
 * public runner looks up its values by id through DevicePeers (and, for a kick, through the
 * DeviceTable record of the bound device) and turns them into ShellWord substitutions. It then
 * hands them to runScript, which runs the command on the calling thread and passes the outcome to
 * decodeEventScriptStatus. The decoder maps exit 1 to allow and every other outcome to refuse,
 * flagging exit 2 so that runScript sends the refusal text to the requester. Only the unignore
 * runner passes the connection's gate scripts.
 */
#include "devices/event_scripts.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "core/log.h"
#include "core/text.h"
#include "devices/device_peers.h"
#include "devices/device_record.h"
#include "devices/device_table.h"
#include "devices/hooks.h"
#include "net/shell_command.h"

namespace kestrun {

namespace {

// What a script learns about one connection; fields stay empty and ipKnown stays false when the
// connection is gone or its peer address is unknown or cannot be turned into text.
struct Identity {
    std::string clientId;
    std::string hostname;
    std::string ip;
    bool ipKnown = false;
};

// A missing connection gives an all-empty Identity instead of a failure, so the script still runs
// with empty words.
Identity identityOf(DevicePeers& peers, uint16_t connectionId) {
    Identity out;
    std::optional<ConnectionIdentity> who = peers.connectionIdentity(connectionId);
    if (!who) return out;
    out.clientId = who->clientId;
    out.hostname = who->clientHostname;
    char buf[64];
    // ip is set only when sockaddrToText succeeds, and ipKnown then decides whether the IP word is
    // added to the substitutions at all.
    if (who->peerKnown &&
        sockaddrToText(reinterpret_cast<const sockaddr*>(&who->peer), buf, sizeof(buf))) {
        out.ip = buf;
        out.ipKnown = true;
    }
    return out;
}

// Runs the command with its words and decides; the refusal text goes to the
// connection that asked. With gates, a script that the requester's removal
// ends is a refusal that nobody is told of.
int runScript(DevicePeers& peers, const char* name, const char* script, const std::string& command,
              const std::vector<ShellWord>& words, uint16_t requester,
              GateScripts* gates = nullptr) {
    int status = 0;
    int r = runShellCommand(substituteShellWords(command, words), &status, gates);
    // -ECANCELED is the result when the gates end the script; it refuses before decoding, so
    // nothing is logged and no refusal text is sent.
    if (r == -ECANCELED) return 0;
    // Other negative results are start failures; storing them as status lets the decoder log them
    // as -errno.
    if (r < 0) status = r;
    bool refusalText = false;
    int allow = decodeEventScriptStatus(name, script, status, &refusalText);
    if (refusalText) peers.sendText(requester, "INSUFFICIENT_PERMISSIONS_MSG");
    return allow;
}

}  // namespace

// Checks run in order: start error, then signal, then abnormal end, then exit code, and each
// failure refuses. For example, exit 1 gives 1, exit 2 gives 0 with *refusalText true, and exit 7
// is logged and gives 0.
int decodeEventScriptStatus(const char* name, const char* script, int status, bool* refusalText) {
    *refusalText = false;
    if (status < 0) {
        logError("Error %d starting %s, %s", -status, name, strerror(-status));
        return 0;
    }
    if (WIFSIGNALED(status)) {
        int err = errno;
        logError("Error %d unhandled signal %d:%d running %s, %s", err, WEXITSTATUS(status),
                 WTERMSIG(status), name, strerror(err));
        return 0;
    }
    if (!WIFEXITED(status)) {
        int err = errno;
        logError("Error %d running %s script, %s", err, script, strerror(err));
        return 0;
    }
    switch (WEXITSTATUS(status)) {
        case 0:
            return 0;
        case 1:
            return 1;
        case 2:
            *refusalText = true;
            return 0;
        default:
            logError("Unknown return value %d from %s", WEXITSTATUS(status), name);
            return 0;
    }
}

int runOnDeviceKickScript(DeviceTable& table, DevicePeers& peers, const std::string& command,
                          uint16_t bindingId, uint16_t kickerConnectionId) {
    BindingInfo binding;
    // An unknown binding leaves a default BindingInfo; a deviceAddress of 0 then skips the record
    // and nickname lookups, leaving zero ids and empty text.
    if (auto b = peers.findBinding(bindingId)) binding = *b;
    uint16_t vendorId = 0, productId = 0;
    std::string serial, sysfsPath;
    if (binding.deviceAddress != 0) {
        // Fields are copied out inside withRecord so nothing refers to the record afterwards; a
        // vanished record leaves the defaults.
        table.withRecord(binding.deviceAddress, [&](const DeviceRecord& d) {
            vendorId = d.idVendor;
            productId = d.idProduct;
            serial = d.serial;
            sysfsPath = d.sysfsPath;
        });
    }
    // Zero-filled so it is empty text when no lookup runs.
    char nickname[64] = {};
    if (binding.deviceAddress != 0) {
        peers.lookupNickname(binding.deviceAddress, productId, vendorId, serial.c_str(), nickname);
    }
    Identity kicker = identityOf(peers, kickerConnectionId);
    Identity holder =
        binding.connectionId != 0 ? identityOf(peers, binding.connectionId) : Identity{};

    char vendor[8], product[8];
    // Ids are passed as four lowercase hex digits, e.g. 0x1A becomes "001a".
    snprintf(vendor, sizeof(vendor), "%04x", vendorId);
    snprintf(product, sizeof(product), "%04x", productId);
    std::vector<ShellWord> words = {
        {"$VENDOR_ID$", vendor}, {"$PRODUCT_ID$", product}, {"$KICKER_ID$", kicker.clientId}};
    if (kicker.ipKnown) words.push_back({"$KICKER_IP$", kicker.ip});
    words.push_back({"$CLIENT_ID$", holder.clientId});
    if (holder.ipKnown) words.push_back({"$CLIENT_IP$", holder.ip});
    words.push_back({"$PRODUCT_SERIAL$", serial});
    words.push_back({"$DEVPATH$", sysfsPath});
    words.push_back({"$NICKNAME$", nickname});
    // The refusal text goes to the kicker, not to the connection holding the binding.
    return runScript(peers, "OnDeviceKick", "onDeviceKick", command, words, kickerConnectionId);
}

int runOnDeviceIgnoreScript(DevicePeers& peers, const std::string& command, uint16_t connectionId,
                            uint16_t vendorId, uint16_t productId, const char* serial) {
    Identity who = identityOf(peers, connectionId);
    char vendor[8], product[8];
    snprintf(vendor, sizeof(vendor), "%04x", vendorId);
    snprintf(product, sizeof(product), "%04x", productId);
    std::vector<ShellWord> words = {{"$VENDOR_ID$", vendor}, {"$PRODUCT_ID$", product}};
    // $SERIAL$ is added only for a non-null serial.
    if (serial != nullptr) words.push_back({"$SERIAL$", serial});
    words.push_back({"$CLIENT_ID$", who.clientId});
    if (who.ipKnown) words.push_back({"$CLIENT_IP$", who.ip});
    words.push_back({"$CLIENT_HOSTNAME$", who.hostname});
    return runScript(peers, "OnDeviceIgnore", "onDeviceIgnore", command, words, connectionId);
}

int runOnDeviceUnignoreScript(DevicePeers& peers, const std::string& command, uint16_t connectionId,
                              const char* entry) {
    Identity who = identityOf(peers, connectionId);
    std::vector<ShellWord> words = {{"$CLIENT_ID$", who.clientId}};
    if (who.ipKnown) words.push_back({"$CLIENT_IP$", who.ip});
    words.push_back({"$CLIENT_HOSTNAME$", who.hostname});
    // A null entry is passed as empty text.
    words.push_back({"$UNIGNORE$", entry != nullptr ? entry : ""});
    // It runs on the requester's dispatch thread, which the requester's
    // removal joins: it is one of the connection's gates.
    std::shared_ptr<GateScripts> gates = peers.connectionGateScripts(connectionId);
    // The shared_ptr keeps the GateScripts object alive for the whole run.
    return runScript(peers, "OnDeviceUnignore", "onDeviceUnignore", command, words, connectionId,
                     gates.get());
}

}  // namespace kestrun
