// The daemon's DevicePeers until the transfer engine, the hub-port code and
// the network server provide the real calls: devices are managed without
// per-device threads, configuration and port-power operations fail, and
// nothing reaches a connection.
#include <atomic>
#include <cerrno>

#include "devices/pending_calls.h"

namespace kestrun {
namespace {

class PendingPeers final : public DevicePeers {
public:
    void startDeviceWorkerThread(DeviceRecord&) override {}
    void startUrbReaperThread(DeviceRecord&) override {}
    void startCompletionDispatchThread(DeviceRecord&) override {}
    int syncSetConfig(uint32_t, int) override { return -ENOSYS; }
    int switchHubPortPower(uint32_t, bool) override { return -19; }
    void sendMessage(uint16_t, std::vector<uint8_t>) override {}
    void broadcastMessage(std::vector<uint8_t>) override {}
    void broadcastToHubAwareClients(std::vector<uint8_t>) override {}
    void sendText(uint16_t, const char*) override {}
    std::optional<ClientVersion> connectionClientVersion(uint16_t) override { return std::nullopt; }
    std::optional<ConnectionIdentity> connectionIdentity(uint16_t) override { return std::nullopt; }
    std::optional<DeviceHolder> findDeviceHolder(uint32_t) override { return std::nullopt; }
    std::optional<BindingInfo> findBinding(uint16_t) override { return std::nullopt; }
};

PendingPeers pendingPeers;
std::atomic<DevicePeers*> current{&pendingPeers};

}  // namespace

DevicePeers& devicePeers() { return *current.load(); }
void setDevicePeersForTesting(DevicePeers* peers) {
    current.store(peers != nullptr ? peers : &pendingPeers);
}

void startDeviceThreads(DeviceRecord& record) {
    DevicePeers& peers = devicePeers();
    peers.startDeviceWorkerThread(record);
    peers.startUrbReaperThread(record);
    peers.startCompletionDispatchThread(record);
}

}  // namespace kestrun
