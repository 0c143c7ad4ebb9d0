#include "devices/device_peers.h"

#include <atomic>

#include "core/wire_status.h"

namespace kestrun {

namespace {

class NoPeers final : public DevicePeers {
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

NoPeers gNoPeers;
std::atomic<DevicePeers*> gPeers{&gNoPeers};

}  // namespace

DevicePeers& devicePeers() {
    return *gPeers.load(std::memory_order_acquire);
}

void setDevicePeers(DevicePeers* peers) {
    gPeers.store(peers != nullptr ? peers : &gNoPeers, std::memory_order_release);
}

void startDeviceThreads(DeviceRecord& record) {
    DevicePeers& peers = devicePeers();
    peers.startDeviceWorkerThread(record);
    peers.startUrbReaperThread(record);
    peers.startCompletionDispatchThread(record);
}

}  // namespace kestrun
