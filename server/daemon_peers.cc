// The daemon's DevicePeers: the transfer engine, the network server and the
// bindings list. The hub port power switch is a placeholder until it lands.
#include <atomic>
#include <cerrno>
#include <cstring>

#include "devices/bindings.h"
#include "devices/device_operations.h"
#include "devices/pending_calls.h"
#include "net/connection.h"
#include "net/dispatch.h"
#include "net/message.h"
#include "transfer/transfer_engine.h"

namespace kestrun {
namespace {

MessageHeader* toMessage(const std::vector<uint8_t>& bytes) {
    uint32_t payload = static_cast<uint32_t>(bytes.size() - kMessageHeaderSize);
    MessageHeader* m = allocMessage(bytes[0], payload);
    memcpy(m, bytes.data(), bytes.size());
    return m;
}

class DaemonPeers final : public DevicePeers {
  public:
    // Transfer engine. Without an engine (a start-up that failed before it)
    // devices are managed without threads.
    void startDeviceWorkerThread(DeviceRecord& r) override {
        if (TransferEngine* e = transferEngine(); e && r.transfer)
            e->startDeviceWorker(*r.transfer);
    }
    void startUrbReaperThread(DeviceRecord& r) override {
        if (TransferEngine* e = transferEngine(); e && r.transfer) e->startUrbReaper(*r.transfer);
    }
    void startCompletionDispatchThread(DeviceRecord& r) override {
        if (TransferEngine* e = transferEngine(); e && r.transfer) {
            e->startCompletionDispatcher(*r.transfer);
        }
    }
    void stopUrbReaperThread(DeviceTransferState& t) override {
        if (TransferEngine* e = transferEngine()) e->stopUrbReaper(t);
    }
    int prepareDeviceForCapture(uint32_t address, uint16_t connectionId) override {
        return kestrun::prepareDeviceForCapture(address, connectionId);
    }
    int syncSetConfig(uint32_t address, int config) override {
        return hookedDeviceOperations().syncSetConfig(address, config);
    }
    // Hub ports (placeholder).
    int switchHubPortPower(uint32_t, bool) override { return -19; }

    // Network server.
    void sendMessage(uint16_t id, std::vector<uint8_t> m) override {
        kestrun::sendMessage(id, toMessage(m));
    }
    void broadcastMessage(std::vector<uint8_t> m) override {
        kestrun::broadcastMessage(toMessage(m));
    }
    void broadcastToHubAwareClients(std::vector<uint8_t> m) override {
        kestrun::broadcastToHubAwareClients(toMessage(m));
    }
    void sendText(uint16_t id, const char* text) override {
        kestrun::sendMessage(id, buildTextMessage(text));
    }
    std::optional<ClientVersion> connectionClientVersion(uint16_t id) override {
        ClientVersion v;
        bool found = withConnection(id, [&](Connection& c) {
            v = {c.clientVersion[0], c.clientVersion[1], c.clientVersion[2]};
        });
        if (!found) return std::nullopt;
        return v;
    }
    std::optional<ConnectionIdentity> connectionIdentity(uint16_t id) override {
        ConnectionIdentity who;
        bool found = withConnection(id, [&](Connection& c) {
            who.clientId.assign(c.clientId, strnlen(c.clientId, sizeof(c.clientId)));
            who.clientHostname.assign(c.clientHostname,
                                      strnlen(c.clientHostname, sizeof(c.clientHostname)));
            who.peer = c.peerAddress;
            who.peerKnown = c.peerAddress.ss_family != AF_UNSPEC;
            memcpy(who.uuid, c.uuid, sizeof(who.uuid));
        });
        if (!found) return std::nullopt;
        return who;
    }

    bool takeDevicePassword(uint16_t id, uint32_t address, char out[128]) override {
        return kestrun::takeDevicePassword(id, address, out);
    }

    // Bindings list.
    std::optional<DeviceHolder> findDeviceHolder(uint32_t address) override {
        std::optional<BindingRecord> b = bindingOfDevice(address);
        if (!b) return std::nullopt;
        DeviceHolder h;
        h.connectionId = b->connectionId;
        memcpy(h.clientId, b->clientId, sizeof h.clientId);
        h.boundAt = b->boundAt;
        return h;
    }
    std::optional<BindingInfo> findBinding(uint16_t id) override {
        std::optional<BindingRecord> b = bindingById(id);
        if (!b) return std::nullopt;
        return BindingInfo{b->connectionId, b->deviceAddress};
    }
};

DaemonPeers daemonPeers;
std::atomic<DevicePeers*> current{&daemonPeers};

}  // namespace

DevicePeers& devicePeers() {
    return *current.load();
}
void setDevicePeersForTesting(DevicePeers* peers) {
    current.store(peers != nullptr ? peers : &daemonPeers);
}

void startDeviceThreads(DeviceRecord& record) {
    DevicePeers& peers = devicePeers();
    peers.startDeviceWorkerThread(record);
    peers.startUrbReaperThread(record);
    peers.startCompletionDispatchThread(record);
}

}  // namespace kestrun
