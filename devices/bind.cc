// bindDevice: every field is copied by a fresh look-up under its table's lock;
// no lock is held across the hook, the script, the capture or a send.
#include "devices/bind.h"

#include <time.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/property_store.h"
#include "core/settings.h"
#include "core/text.h"
#include "devices/bind_reply.h"
#include "devices/bindings.h"
#include "devices/client_authorization.h"
#include "devices/device_info.h"
#include "devices/device_manager.h"
#include "devices/device_peers.h"
#include "devices/device_record.h"
#include "devices/device_table.h"
#include "devices/hooks.h"
#include "net/shell_command.h"
#include "transfer/device_transfer_state.h"

namespace kestrun {

// Whole seconds of CLOCK_MONOTONIC with the nanoseconds dropped. Only a difference against another
// monotonic reading means anything, so a 0 from a failed read makes such a difference span the
// whole time since the clock's origin.
int64_t monotonicSeconds() {
    timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
    return now.tv_sec;
}

namespace {

// Falls back to 2 when withRecord does not run the lambda, and the reply then carries 2 as the
// speed. The record is read afresh under the table's lock on each call.
uint8_t deviceSpeed(DeviceTable& table, uint32_t deviceAddress) {
    uint8_t speed = 2;
    table.withRecord(deviceAddress, [&](const DeviceRecord& d) { speed = d.speed; });
    return speed;
}

// The device's state byte, and its holder as the transfer requests check it.
void setDeviceState(DeviceTable& table, uint32_t deviceAddress, uint8_t state, uint16_t holder) {
    // The lambda captures by value. The holder is mirrored only when the record has transfer
    // state; without it, only the state byte changes.
    table.withRecord(deviceAddress, [=](DeviceRecord& d) {
        d.state = state;
        if (d.transfer) d.transfer->holderConnectionId.store(holder);
    });
}

// An n of 0 gives true, so an empty range counts as all zeros.
bool allZero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (p[i] != 0) return false;
    }
    return true;
}

// An empty string means there is no text: either the peer was never recorded or sockaddrToText
// failed. Callers then leave out the client-IP token or pass it empty.
std::string peerText(const ConnectionIdentity& who) {
    char text[64] = {};
    if (!who.peerKnown || sockaddrToText(reinterpret_cast<const sockaddr*>(&who.peer), text,
                                         sizeof text) == nullptr) {
        return "";
    }
    return text;
}

// The authorization script; *clientId receives the holder's client id when
// the password carried one.
int runClientAuthorization(DeviceManager& manager, const std::string& text, uint16_t connectionId,
                           uint32_t deviceAddress, std::string* clientId) {
    DevicePeers& peers = manager.peers();
    char stored[128] = {};
    // The stored password is taken into a local buffer, split, and wiped at once. From here the
    // secret lives only in parts.password, which is itself wiped after the script runs.
    peers.takeDevicePassword(connectionId, deviceAddress, stored);
    DevicePasswordParts parts = splitDevicePassword(stored, sizeof stored);
    explicit_bzero(stored, sizeof stored);

    // The connection may be gone by now. A default identity then stands in, with an empty client
    // id and hostname and no known peer.
    std::optional<ConnectionIdentity> who = peers.connectionIdentity(connectionId);
    ConnectionIdentity none;
    const ConnectionIdentity& id = who ? *who : none;
    *clientId = parts.clientId;
    // The caller gets the id carried in the password, which may be empty. The script is shown that
    // id or, when it is empty, the connection's own.
    std::string shownClientId = parts.clientId.empty() ? id.clientId : parts.clientId;

    // A fresh summary, taken after the onBind hook ran, so it can differ from the one bindDevice
    // checked.
    DeviceSummary f = manager.table().summary(deviceAddress);
    char vendor[8], productId[8], address[16], bindings[8];
    snprintf(vendor, sizeof vendor, "%04x", f.vendorId);
    snprintf(productId, sizeof productId, "%04x", f.productId);
    snprintf(address, sizeof address, "%u", deviceAddress);
    // countOfConnection counts in 8 bits. The bind under way is not yet in the table, so it is not
    // counted.
    snprintf(bindings, sizeof bindings, "%u", manager.bindings().countOfConnection(connectionId));
    char nickname[64] = {};
    manager.peers().lookupNickname(deviceAddress, f.productId, f.vendorId, f.serial, nickname);
    std::string ip = peerText(id);

    std::vector<ShellWord> words = {
        {"$VENDOR_ID$", vendor},        {"$PRODUCT_ID$", productId},
        {"$CLIENT_ID$", shownClientId}, {"$PRODUCT_SERIAL$", f.serial},
        {"$DEVPATH$", f.sysfsPath},     {"$NICKNAME$", nickname},
        {"$NUM_BINDINGS$", bindings},   {"$CLIENT_HOSTNAME$", id.clientHostname},
        {"$ADDRESS$", address},
    };
    // An address that cannot be written leaves its token in the command.
    if (!ip.empty()) words.push_back({"$CLIENT_IP$", ip});
    ShellCommand command = buildAuthorizationCommand(text, words, parts.password);

    int status = 0;
    int run = runShellCommand(command, &status);
    // The password copy is wiped whether the run succeeded or not, before the outcome is judged.
    explicit_bzero(parts.password.data(), parts.password.size());
    int outcome = authorizationOutcome(run, status);
    // Only exit status 1 leads on to the capture, and the capture's result then replaces the
    // script's. Every other outcome is already a bind result; for example, exit 2 gives
    // BIND_PASSWORD_REQUIRED (-7).
    if (outcome == kAuthorizationGoOn) {
        return peers.prepareDeviceForCapture(deviceAddress, connectionId);
    }
    return outcome;
}

}  // namespace

// A bind that passes the checks ends in exactly one MSG_BIND_REPLY to the requester, whether
// refused or successful. Only success adds a binding, sets the state and broadcasts.
void bindDevice(DeviceManager& manager, uint16_t connectionId, uint32_t deviceAddress) {
    DeviceTable& table = manager.table();
    DevicePeers& peers = manager.peers();
    // Nothing is sent or logged for a bind that cannot start.
    DeviceSummary f = table.summary(deviceAddress);
    // An unlisted device, a vanished connection, a device already bound, a hub, a missing vendor
    // id, descriptors or sysfs path, or an unknown peer each end the bind silently.
    if (!f.listed) return;
    std::optional<ConnectionIdentity> who = peers.connectionIdentity(connectionId);
    if (!who) return;
    if (f.state == DEVICE_BOUND || f.hub) return;
    if (f.vendorId == 0 || allZero(f.descriptors.get(), kDescriptorsSize) || f.sysfsPath.empty() ||
        !who->peerKnown) {
        return;
    }

    // onBind: a notification.
    char connection[8], nickname[64] = {};
    snprintf(connection, sizeof connection, "%u", connectionId);
    manager.peers().lookupNickname(deviceAddress, f.productId, f.vendorId, f.serial, nickname);
    std::string ip = peerText(*who);
    HookPair pairs[] = {{"$CLIENT_ID$", who->clientId.c_str()},
                        {"$CLIENT_IP$", ip.c_str()},
                        {"$CLIENT_HOSTNAME$", who->clientHostname.c_str()},
                        {"$CONNECTION_ID$", connection},
                        {"$NICKNAME$", nickname},
                        {"$SERIAL$", f.serial},
                        {"$PRODUCT$", f.product}};
    // The hook runs before authorization, so it fires even for binds that the script or the
    // capture then refuses.
    runDeviceHook(peers, "onBind", f.vendorId, f.productId, nullptr, f.sysfsPath.c_str(),
                  deviceAddress, f.descriptors.get(), pairs, nullptr);

    // Authorisation script, or the capture.
    std::string scriptClientId;
    int32_t result;
    // The property is read on each bind. When it is set, the script decides; when it is absent,
    // the capture runs directly.
    if (std::optional<std::string> text = getRawStringProperty("ClientAuthorization")) {
        result =
            runClientAuthorization(manager, *text, connectionId, deviceAddress, &scriptClientId);
    } else {
        result = peers.prepareDeviceForCapture(deviceAddress, connectionId);
    }

    const std::string& serverSerial = serverSettings().serialNumber;
    // Any negative result is a refusal. The reply still carries the device descriptors and a speed
    // read afresh.
    if (result < 0) {
        // Refused: the client gets the descriptors with the result.
        peers.sendMessage(connectionId,
                          buildDescriptorDumpMessage(
                              deviceAddress, deviceSpeed(table, deviceAddress), f.descriptors.get(),
                              f.serial, f.product, result, serverSerial.c_str()));
        logError("Error binding device %u [%04x:%04x] to connection %u, %s", deviceAddress,
                 f.vendorId, f.productId, connectionId, bindResultName(result));
        return;
    }

    // The binding record.
    BindingRecord binding;
    // The binding id comes from the peers' connection-id sequence, and unbindDevice later finds
    // the binding by it.
    binding.bindingId = peers.nextConnectionId();
    binding.connectionId = connectionId;
    binding.deviceAddress = deviceAddress;
    binding.boundAt = monotonicSeconds();
    // The client id carried in the device password is preferred. Otherwise the connection's
    // current id is used, looked up again because the script ran in between; snprintf cuts it to
    // 63 characters.
    std::string clientId = scriptClientId;
    if (clientId.empty()) {
        std::optional<ConnectionIdentity> now = peers.connectionIdentity(connectionId);
        if (now) clientId = now->clientId;
    }
    snprintf(binding.clientId, sizeof binding.clientId, "%s", clientId.c_str());
    manager.bindings().add(binding);
    // The binding is added before the state and holder change, and both come before the reply and
    // the broadcast, which read the holder back.
    setDeviceState(table, deviceAddress, DEVICE_BOUND, connectionId);
    logInfo("Device %u [%04x:%04x] BOUND to connection %u", deviceAddress, f.vendorId, f.productId,
            connectionId);
    peers.sendMessage(connectionId,
                      buildDescriptorDumpMessage(deviceAddress, deviceSpeed(table, deviceAddress),
                                                 f.descriptors.get(), f.serial, f.product, BIND_OK,
                                                 serverSerial.c_str()));
    // The broadcast reads the holder through the new binding.
    sendDeviceState(table, peers, deviceAddress, nullptr);
}

}  // namespace kestrun
