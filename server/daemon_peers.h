// The daemon's DevicePeers: the transfer engine, the network server's
// connections and the bindings list, as the device manager calls them.
#pragma once

#include <atomic>

#include "devices/device_peers.h"

namespace kestrun {

class BindingTable;
class ConnectionList;
class DeviceManager;
class StorageRelease;

class DaemonPeers final : public DevicePeers {
  public:
    // The network server's side is connections, which outlives the peers;
    // devices is the device manager they serve (its table and bindings);
    // the capture unmounts through storage on a storage appliance.
    DaemonPeers(ConnectionList& connections, DeviceManager& devices, const StorageRelease& storage);

    // The server's engine, handed over once it exists and taken back
    // (nullptr) before it goes. Without one (a start-up that failed before
    // it) devices are managed without threads.
    void useTransferEngine(TransferEngine* engine) { engine_.store(engine); }
    TransferEngine* transferEngine() override { return engine_.load(); }

    // Transfer engine.
    void startDeviceWorkerThread(DeviceRecord& record) override;
    void startUrbReaperThread(DeviceRecord& record) override;
    void startCompletionDispatchThread(DeviceRecord& record) override;
    void stopUrbReaperThread(DeviceTransferState& transfer) override;
    void releaseHandedBackTransfers(DeviceTransferState& transfer) override;
    int prepareDeviceForCapture(uint32_t address, uint16_t connectionId) override;
    int syncSetConfig(uint32_t address, int config) override;

    // Network server.
    void sendMessage(uint16_t id, std::vector<uint8_t> message) override;
    void broadcastMessage(std::vector<uint8_t> message) override;
    void broadcastToHubAwareClients(std::vector<uint8_t> message) override;
    void sendText(uint16_t id, const char* text) override;
    std::optional<ClientVersion> connectionClientVersion(uint16_t id) override;
    std::optional<ConnectionIdentity> connectionIdentity(uint16_t id) override;
    bool takeDevicePassword(uint16_t id, uint32_t address, char out[128]) override;
    uint16_t nextConnectionId() override;
    void removeConnection(uint16_t id, const char* reason) override;

    // Bindings list.
    std::optional<DeviceHolder> findDeviceHolder(uint32_t address) override;
    std::optional<BindingInfo> findBinding(uint16_t id) override;

  private:
    ConnectionList& connections_;
    DeviceManager& devices_;
    BindingTable& bindings_;
    const StorageRelease& storage_;
    std::atomic<TransferEngine*> engine_{nullptr};
};

}  // namespace kestrun
