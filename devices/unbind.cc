// unbindDevice, unmanageDevice and the hand-back after a failed capture.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/property_store.h"
#include "core/text.h"
#include "devices/bind.h"
#include "devices/bind_reply.h"
#include "devices/bindings.h"
#include "devices/device_info.h"
#include "devices/device_manager.h"
#include "devices/device_operations.h"
#include "devices/device_peers.h"
#include "devices/device_record.h"
#include "devices/device_settings.h"
#include "devices/device_table.h"
#include "devices/hooks.h"
#include "devices/kernel_handback.h"
#include "transfer/device_transfer_state.h"
#include "transfer/transfer_engine.h"

namespace kestrun {

namespace {

// Fills the message from the summary's own fields, then replaces the state and the port count.
// After an unbind the caller passes DEVICE_AVAILABLE with 0 ports; on removal it passes
// DEVICE_REMOVED with the summary's port count.
std::vector<uint8_t> stateMessage(DevicePeers& peers, const DeviceSummary& c, uint8_t state,
                                  uint8_t portCount) {
    DeviceInfoFields f = deviceInfoFields(c);
    f.state = state;
    f.portCount = portCount;
    return buildDeviceInfoMessage(peers, f, nullptr);
}

// Empty when there is no identity, the peer address is unknown or sockaddrToText fails.
// runClientDeauthorization then leaves $CLIENT_IP$ out, while onUnbind gets it as an empty value.
std::string peerTextOf(const std::optional<ConnectionIdentity>& who) {
    char text[64] = {};
    if (!who || !who->peerKnown ||
        sockaddrToText(reinterpret_cast<const sockaddr*>(&who->peer), text, sizeof text) ==
            nullptr) {
        return "";
    }
    return text;
}

// Replaces the $...$ words in the ClientDeauthorization text for this device and holder, then runs
// the result through the shell. A normal exit is never logged, whatever its code; only a failed
// start (negative -errno), a killing signal or another abnormal end is logged.
void runClientDeauthorization(DevicePeers& peers, const std::string& text, const DeviceSummary& c,
                              uint32_t address, uint16_t holder) {
    std::optional<ConnectionIdentity> who = peers.connectionIdentity(holder);
    char vendor[8], productId[8], nickname[64] = {};
    // Always four lowercase hex digits, so vendor 0x46d becomes "046d".
    snprintf(vendor, sizeof vendor, "%04x", c.vendorId);
    snprintf(productId, sizeof productId, "%04x", c.productId);
    peers.lookupNickname(address, c.productId, c.vendorId, c.serial, nickname);
    std::string clientId = who ? who->clientId : "";
    std::string ip = peerTextOf(who);
    std::vector<ShellWord> words = {{"$VENDOR_ID$", vendor},    {"$PRODUCT_ID$", productId},
                                    {"$CLIENT_ID$", clientId},  {"$PRODUCT_SERIAL$", c.serial},
                                    {"$DEVPATH$", c.sysfsPath}, {"$NICKNAME$", nickname}};
    if (!ip.empty()) words.push_back({"$CLIENT_IP$", ip});
    int status = runShellCommand(substituteShellWords(text, words));
    if (status < 0) {
        logError("Error %d starting client deauthorization, %s", -status, strerror(-status));
    } else if (WIFSIGNALED(status)) {
        int err = errno;
        logError("Error %d unhandled signal %d:%d running client deauthorization, %s", err,
                 status & 0xff, WTERMSIG(status), strerror(err));
    } else if (!WIFEXITED(status)) {
        int err = errno;
        logError("Error %d running client deauthorization, %s", err, strerror(err));
    }
}

// AutoAttachToKernel "1": onPassToKernel, then the hand-back unless the
// hook handled or failed it.
void handBackWhenAsked(DeviceManager& manager, uint32_t address, uint16_t vendorId,
                       uint16_t productId, const char* sysfsPath) {
    std::optional<std::string> autoAttach =
        getStringProperty("AutoAttachToKernel", autoAttachDefault());
    // Only the exact value "1" leads on to the hook; any other value, or none at all, ends the
    // hand-back here.
    if (!autoAttach || *autoAttach != "1") return;
    int r = runDeviceHook(manager.peers(), "onPassToKernel", vendorId, productId, nullptr,
                          sysfsPath, 0, nullptr, {}, nullptr);
    // The device goes back to the kernel only when no onPassToKernel hook exists or the hook
    // returned continue; any other hook result means the hook dealt with the device itself.
    if (r == kHookNone || r == kHookContinue) passDeviceToKernel(manager, address, sysfsPath);
}

// Reads the raw pointer under withRecord and returns it after the lock is released. Callers use it
// unlocked, which holds only because records are freed on the caller's thread. Null when the
// address has no record or the record has no transfer state.
DeviceTransferState* transferOf(DeviceTable& table, uint32_t address) {
    DeviceTransferState* t = nullptr;
    table.withRecord(address, [&](DeviceRecord& d) { t = d.transfer.get(); });
    return t;
}

}  // namespace

// Releases interfaces 0 to 7 in turn through the open usbfs handle, stopping at the first release
// that fails, so later interfaces are not tried.
void releaseDeviceInterfaces(DeviceTable& table, uint32_t address) {
    // The state stays valid: only the caller's thread frees records.
    DeviceTransferState* t = transferOf(table, address);
    if (t == nullptr) return;
    UsbfsHandle::Ref ref = t->handle.acquire();
    // An empty reference means the handle is already closed, so there is nothing left to release.
    if (!ref) return;
    for (unsigned i = 0; i < 8; ++i) {
        if (ref->releaseInterface(i) < 0) break;
    }
}

// An unlisted address is left alone. Otherwise the interfaces are released and the device is
// handed back as after an unbind, with no onUnbind hook and no change of state.
void giveBackAfterFailedCapture(DeviceManager& manager, uint32_t address) {
    DeviceSummary c = manager.table().summary(address);
    if (!c.listed) return;
    releaseDeviceInterfaces(manager.table(), address);
    handBackWhenAsked(manager, address, c.vendorId, c.productId, c.sysfsPath.c_str());
}

// Everything it reports is read before the binding is removed, and hooks and scripts run before
// the device is released. orderly false is reported as a surprise unbind and skips the AVAILABLE
// broadcast. An unknown bindingId leaves address and holder at 0, and every step still runs with
// those values.
void unbindDevice(DeviceManager& manager, uint16_t bindingId, bool orderly, bool kicked) {
    BindingTable& bindings = manager.bindings();
    DeviceTable& table = manager.table();
    DevicePeers& peers = manager.peers();
    // The binding, the device and the holder, copied first.
    std::optional<BindingRecord> binding = bindings.byId(bindingId);
    uint32_t address = binding ? binding->deviceAddress : 0;
    uint16_t holder = binding ? binding->connectionId : 0;
    DeviceSummary c = table.summary(address);
    std::optional<ConnectionIdentity> who = peers.connectionIdentity(holder);
    std::string clientId = who ? who->clientId : "";
    std::string ip = peerTextOf(who);
    char connection[8], nickname[64] = {};
    snprintf(connection, sizeof connection, "%u", holder);
    manager.peers().lookupNickname(address, c.productId, c.vendorId, c.serial, nickname);

    // onUnbind: a notification.
    HookPair pairs[] = {{"$SURPRISE_UNBOUND$", orderly ? "0" : "1"},
                        {"$CLIENT_ID$", clientId.c_str()},
                        {"$CLIENT_IP$", ip.c_str()},
                        {"$CONNECTION_ID$", connection},
                        {"$NICKNAME$", nickname}};
    // The hook's result is ignored, so onUnbind can only observe the unbind, never stop it.
    runDeviceHook(peers, "onUnbind", c.vendorId, c.productId, nullptr, c.sysfsPath.c_str(), address,
                  c.descriptors.get(), pairs, nullptr);

    // Deauthorisation script, interfaces released, hand-back when asked.
    if (std::optional<std::string> text = getRawStringProperty("ClientDeauthorization")) {
        runClientDeauthorization(peers, *text, c, address, holder);
    }
    releaseDeviceInterfaces(table, address);
    handBackWhenAsked(manager, address, c.vendorId, c.productId, c.sysfsPath.c_str());

    // Available again, the binding gone, the holder told.
    table.withRecord(address, [](DeviceRecord& d) {
        d.state = DEVICE_AVAILABLE;
        if (d.transfer) d.transfer->holderConnectionId.store(0);
    });
    bindings.remove(bindingId);
    logInfo("Device %u [%04x:%04x] %sUNBOUND from connection %d", address, c.vendorId, c.productId,
            orderly ? "" : "SURPRISE ", holder);
    // The holder is told whether or not the unbind was orderly; kicked travels inside the message.
    peers.sendMessage(holder, buildDeviceUnboundMessage(address, kicked));

    // Hubs are never bound: the plain broadcast serves.
    if (orderly) peers.broadcastMessage(stateMessage(peers, c, DEVICE_AVAILABLE, 0));
}

// Each binding of the connection is ended as an orderly unbind, not marked as kicked.
void unbindConnectionDevices(DeviceManager& manager, uint16_t connectionId) {
    for (uint16_t id : manager.bindings().idsOfConnection(connectionId)) {
        unbindDevice(manager, id, true, false);
    }
}

// Does nothing for an unlisted address. Any binding is ended first as a surprise, so no AVAILABLE
// broadcast comes ahead of the removal. The onDeviceUnplug hook runs only when surprise is set.
void unmanageDevice(DeviceManager& manager, uint32_t address, bool surprise) {
    DeviceTable& table = manager.table();
    DevicePeers& peers = manager.peers();
    // Unbind first when the device is bound.
    if (!table.listed(address)) return;
    if (std::optional<BindingRecord> b = manager.bindings().ofDevice(address)) {
        unbindDevice(manager, b->bindingId, false, false);
    }
    // Marked removed and logged.
    table.withRecord(address, [](DeviceRecord& d) { d.state = DEVICE_REMOVED; });
    DeviceSummary c = table.summary(address);
    logInfo("Unmanaging device %u [%04x:%04x]", address, c.vendorId, c.productId);
    if (surprise) {
        char nickname[64] = {};
        manager.peers().lookupNickname(address, c.productId, c.vendorId, c.serial, nickname);
        HookPair pairs[] = {
            {"$NICKNAME$", nickname}, {"$SERIAL$", c.serial}, {"$PRODUCT$", c.product}};
        runDeviceHook(peers, "onDeviceUnplug", c.vendorId, c.productId, nullptr,
                      c.sysfsPath.c_str(), address, c.descriptors.get(), pairs, nullptr);
    }

    // The engine's threads, in its order; the state stays valid
    // outside the list's lock because only this thread frees the record.
    DeviceTransferState* t = transferOf(table, address);
    TransferEngine* engine = peers.transferEngine();
    if (t != nullptr && engine != nullptr) {
        // The URBs in flight are discarded, then the code waits 100 ms, plus 250 ms more if any
        // are still counted: at most 350 ms before the reaper is stopped.
        engine->discardInflightUrbs(*t, "device removed");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (engine->countInflightUrbs(*t) > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        engine->stopUrbReaper(*t);
        engine->stopCompletionDispatcher(*t);
        engine->closeDeviceHandle(*t);
        engine->stopDeviceWorker(*t);
        // Whatever is still outstanding after the waits is only logged; the removal carries on.
        size_t left = engine->releaseDeviceTransfers(*t);
        if (left > 0) {
            logWarning("Warning, unbinding device at %s with %u outstanding in-flight URBs",
                       c.sysfsPath.c_str(), static_cast<unsigned>(left));
        }
    } else if (t != nullptr) {
        // With no engine, only the usbfs handle is closed.
        t->handle.close();
    }

    // Off the list: handles closed, a created node removed.
    if (std::unique_ptr<DeviceRecord> record = table.remove(address)) {
        record->parentHubFd.reset();
        if (record->nodeCreated) ::unlink(record->devicePath);
    }

    // Removal announced; hubs only to the clients that know them.
    std::vector<uint8_t> removal = stateMessage(manager.peers(), c, DEVICE_REMOVED, c.portCount);
    if (c.hub) {
        peers.broadcastToHubAwareClients(std::move(removal));
    } else {
        peers.broadcastMessage(std::move(removal));
    }
}

}  // namespace kestrun
