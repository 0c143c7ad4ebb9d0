// The daemon's DevicePeers: the transfer engine, the network server's
// connections and the bindings list, as the device manager calls them.
#pragma once

#include "devices/device_peers.h"

namespace kestrun {

class ConnectionList;
class DeviceManager;
class HubPorts;
class Nicknames;
class StorageRelease;

class DaemonPeers final : public DevicePeers {
  public:
    // The engine and the network server's side (connections) outlive the
    // peers; devices is the device manager they serve (its table and
    // bindings); the capture unmounts through storage on a storage
    // appliance. The nicknames are changed through the peers, so they may be
    // made after them: nothing here reaches them before the first device is
    // managed. The power cycle hook runs on ports.
    DaemonPeers(TransferEngine& engine, ConnectionList& connections, DeviceManager& devices,
                const StorageRelease& storage, Nicknames& nicknames, HubPorts& ports);

    // The server's engine, never nullptr.
    TransferEngine* transferEngine() override { return &engine_; }

    // Transfer engine.
    void startDeviceWorkerThread(DeviceRecord& record) override;
    void startUrbReaperThread(DeviceRecord& record) override;
    void startCompletionDispatchThread(DeviceRecord& record) override;
    void stopUrbReaperThread(DeviceTransferState& transfer) override;
    void releaseHandedBackTransfers(DeviceTransferState& transfer) override;
    int prepareDeviceForCapture(uint32_t address, uint16_t connectionId) override;
    int syncSetConfig(uint32_t address, int config) override;
    void startPortPowerCycle(uint32_t address) override;

    // Network server.
    void sendMessage(uint16_t id, std::vector<uint8_t> message) override;
    void broadcastMessage(std::vector<uint8_t> message) override;
    void broadcastToHubAwareClients(std::vector<uint8_t> message) override;
    void sendText(uint16_t id, const char* text) override;
    std::optional<ClientVersion> connectionClientVersion(uint16_t id) override;
    std::optional<ConnectionIdentity> connectionIdentity(uint16_t id) override;
    std::shared_ptr<GateScripts> connectionGateScripts(uint16_t id) override;
    bool takeDevicePassword(uint16_t id, uint32_t address, char out[128]) override;
    uint16_t nextConnectionId() override;
    void removeConnection(uint16_t id, const char* reason) override;

    // Bindings list.
    std::optional<DeviceHolder> findDeviceHolder(uint32_t address) override;
    std::optional<BindingInfo> findBinding(uint16_t id) override;
    bool lookupNickname(uint32_t address, uint16_t productId, uint16_t vendorId, const char* serial,
                        char* dest) override;

  private:
    TransferEngine& engine_;
    ConnectionList& connections_;
    DeviceManager& devices_;
    const StorageRelease& storage_;
    Nicknames& nicknames_;
    HubPorts& ports_;
};

}  // namespace kestrun
