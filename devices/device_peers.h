// Calls into parts of the server that other subsystems provide: the transfer
// engine's per-device threads and device operations, the network server's
// connections and bindings, and the device nicknames the server keeps.
//
// They go through one table, DevicePeers, that the DeviceManager is made
// with: the server's DaemonPeers, tests a recording fake, NoDevicePeers for a
// manager that stands alone.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/wire_status.h"
#include "devices/device_record.h"

namespace kestrun {
class DeviceTransferState;
class GateScripts;
class TransferEngine;
}  // namespace kestrun

namespace kestrun {

struct ClientVersion {
    int major = 0;
    int minor = 0;
    int patch = 0;
};

// The client-side identity of a connection, copied under its list's lock.
struct ConnectionIdentity {
    std::string clientId;
    std::string clientHostname;
    sockaddr_storage peer{};
    bool peerKnown = false;
    uint8_t uuid[16] = {};
};

// Who holds a device: the binding's connection, the client id recorded in the
// binding and the bind time (monotonic seconds).
struct DeviceHolder {
    uint16_t connectionId = 0;
    char clientId[64] = {};
    int64_t boundAt = 0;
};

// A binding by its id.
struct BindingInfo {
    uint16_t connectionId = 0;
    uint32_t deviceAddress = 0;
};

class DevicePeers {
  public:
    virtual ~DevicePeers() = default;

    // Transfer engine: the worker "op%u", the reaper "rt%u" and the completion
    // dispatcher. Called by addDevice with deviceList's lock held, after the
    // complete record is listed: the threads' first look-up waits for that
    // lock; each stores its handle in the record.
    virtual void startDeviceWorkerThread(DeviceRecord& record) = 0;
    virtual void startUrbReaperThread(DeviceRecord& record) = 0;
    virtual void startCompletionDispatchThread(DeviceRecord& record) = 0;
    // Stops the reaper (within its poll time-out); called with no lock held
    // on a record that only the caller's thread can unmanage.
    virtual void stopUrbReaperThread(DeviceTransferState& transfer) = 0;
    // After the reaper is stopped and the handle closed for a hand-back:
    // answers and frees the transfers still in flight, which nobody reaps.
    virtual void releaseHandedBackTransfers(DeviceTransferState& transfer) = 0;
    // The engine the device manager drives (capture resets, unmanaging).
    // Never nullptr from the daemon's peers, whose engine is built with the
    // server and outlives every managed device. nullptr only from peers that
    // have no engine (the stand-in used when none is installed, some tests'
    // fakes): devices are then managed without threads and their requests
    // are answered -19.
    virtual TransferEngine* transferEngine() = 0;

    // Transfer engine: detach the kernel drivers, reset through the worker;
    // 1 ready for the client, or negative (the client has been told why).
    virtual int prepareDeviceForCapture(uint32_t deviceAddress, uint16_t connectionId) = 0;
    // Transfer engine: set a configuration (-1 unconfigures) for a hook's
    // configuration remap, without the onSetConfiguration hook. 0 or -errno.
    virtual int syncSetConfig(uint32_t deviceAddress, int configuration) = 0;
    // Hub ports: the "power_cycle_port" hook's off, pause and on, on a port
    // thread; returns at once. Without hub ports nothing is switched.
    virtual void startPortPowerCycle(uint32_t deviceAddress) { (void)deviceAddress; }

    // Network server. Message bytes are the 33-byte header and the payload.
    virtual void sendMessage(uint16_t connectionId, std::vector<uint8_t> message) = 0;
    virtual void broadcastMessage(std::vector<uint8_t> message) = 0;
    virtual void broadcastToHubAwareClients(std::vector<uint8_t> message) = 0;
    // MSG_TEXT with one NUL-terminated text.
    virtual void sendText(uint16_t connectionId, const char* text) = 0;
    virtual std::optional<ClientVersion> connectionClientVersion(uint16_t connectionId) = 0;
    virtual std::optional<ConnectionIdentity> connectionIdentity(uint16_t connectionId) = 0;
    // The gate scripts of the connection (those its requests wait for on its
    // dispatch thread), which its removal ends; nullptr when it is gone or
    // there are no connections: the script then runs to its end.
    virtual std::shared_ptr<GateScripts> connectionGateScripts(uint16_t connectionId) {
        (void)connectionId;
        return nullptr;
    }
    // The next id of the sequence that numbers connections and bindings.
    virtual uint16_t nextConnectionId() = 0;
    // Tears the connection down; on the DeviceManager thread, in its turn.
    virtual void removeConnection(uint16_t connectionId, const char* reason) = 0;

    // The connection's stored password for the device, taken (one use):
    // false when there is none.
    virtual bool takeDevicePassword(uint16_t connectionId, uint32_t deviceAddress,
                                    char out[128]) = 0;

    // Bindings list.
    virtual std::optional<DeviceHolder> findDeviceHolder(uint32_t deviceAddress) = 0;
    virtual std::optional<BindingInfo> findBinding(uint16_t bindingId) = 0;

    // The nicknames the server keeps (Nicknames::lookupNickname): the first
    // match's nickname into dest (64 bytes), left untouched when none
    // matches. True when one matched.
    virtual bool lookupNickname(uint32_t deviceAddress, uint16_t productId, uint16_t vendorId,
                                const char* serial, char* dest) = 0;
};

// The device manager standing alone (tests, tools): no threads are started,
// capture and the synchronous operations answer -19, messages go nowhere, no
// connection or binding is known (bindings still get ids), no device has a
// nickname and a removal removes nothing.
class NoDevicePeers final : public DevicePeers {
  public:
    void startDeviceWorkerThread(DeviceRecord&) override {}
    void startUrbReaperThread(DeviceRecord&) override {}
    void startCompletionDispatchThread(DeviceRecord&) override {}
    void stopUrbReaperThread(DeviceTransferState&) override {}
    void releaseHandedBackTransfers(DeviceTransferState&) override {}
    TransferEngine* transferEngine() override { return nullptr; }
    int prepareDeviceForCapture(uint32_t, uint16_t) override { return kStatusNoDevice; }
    int syncSetConfig(uint32_t, int) override { return kStatusNoDevice; }
    void sendMessage(uint16_t, std::vector<uint8_t>) override {}
    void broadcastMessage(std::vector<uint8_t>) override {}
    void broadcastToHubAwareClients(std::vector<uint8_t>) override {}
    void sendText(uint16_t, const char*) override {}
    std::optional<ClientVersion> connectionClientVersion(uint16_t) override { return std::nullopt; }
    std::optional<ConnectionIdentity> connectionIdentity(uint16_t) override { return std::nullopt; }
    // Bindings still need ids of their own.
    uint16_t nextConnectionId() override {
        uint16_t id = ++lastId_;
        return id != 0 ? id : ++lastId_;
    }
    void removeConnection(uint16_t, const char*) override {}
    bool takeDevicePassword(uint16_t, uint32_t, char[128]) override { return false; }
    std::optional<DeviceHolder> findDeviceHolder(uint32_t) override { return std::nullopt; }
    std::optional<BindingInfo> findBinding(uint16_t) override { return std::nullopt; }
    bool lookupNickname(uint32_t, uint16_t, uint16_t, const char*, char*) override { return false; }

  private:
    std::atomic<uint16_t> lastId_{0};
};

// All three per-device threads, in the order the device needs them.
void startDeviceThreads(DevicePeers& peers, DeviceRecord& record);

}  // namespace kestrun
