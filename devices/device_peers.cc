// The daemon's DevicePeers. The network server's calls are real; the
// transfer engine's threads and operations, the hub port power switch and
// the bindings list are placeholders until those land: devices are managed
// without per-device threads, configuration and port-power operations fail,
// and no device counts as bound.
#include <atomic>
#include <cerrno>
#include <cstring>

#include "devices/pending_calls.h"
#include "net/connection.h"
#include "net/dispatch.h"
#include "net/message.h"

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
    // Transfer engine (placeholders).
    void startDeviceWorkerThread(DeviceRecord&) override {}
    void startUrbReaperThread(DeviceRecord&) override {}
    void startCompletionDispatchThread(DeviceRecord&) override {}
    int syncSetConfig(uint32_t, int) override { return -ENOSYS; }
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

    // Bindings list (placeholders).
    std::optional<DeviceHolder> findDeviceHolder(uint32_t) override { return std::nullopt; }
    std::optional<BindingInfo> findBinding(uint16_t) override { return std::nullopt; }
};

DaemonPeers daemonPeers;
std::atomic<DevicePeers*> current{&daemonPeers};

}  // namespace

DevicePeers& devicePeers() { return *current.load(); }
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
