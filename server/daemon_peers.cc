/*
 * Implements the device manager's peers by forwarding each call to the transfer engine, the
 * connection list, the device manager's bindings and table, the nicknames or the hub ports.
 * Outgoing messages arrive as raw byte vectors and are copied into allocated messages before the
 * connection list sends or broadcasts them. Client version and identity are copied out under the
 * connection's identity lock, so the caller holds its own copy after the lock is released. A
 * connection id the list cannot find gives an empty optional.
 */
#include "server/daemon_peers.h"

#include <cstring>

#include "devices/bindings.h"
#include "devices/device_manager.h"
#include "devices/device_operations.h"
#include "devices/hub_ports.h"
#include "devices/nicknames.h"
#include "net/client_events.h"
#include "net/connection_list.h"
#include "net/dispatch.h"
#include "net/message.h"
#include "transfer/transfer_engine.h"

namespace kestrun {

namespace {

// Copies the whole message, header included, into a new allocation. The payload length passed to
// allocMessage is the vector's length minus the header size, and the first byte is passed along
// with it. The vector must therefore hold at least a full header.
MessagePtr toMessage(const std::vector<uint8_t>& bytes) {
    uint32_t payload = static_cast<uint32_t>(bytes.size() - kMessageHeaderSize);
    MessagePtr m(allocMessage(bytes[0], payload));
    memcpy(m.get(), bytes.data(), bytes.size());
    return m;
}

}  // namespace

DaemonPeers::DaemonPeers(TransferEngine& engine, ConnectionList& connections,
                         DeviceManager& devices, const StorageRelease& storage,
                         Nicknames& nicknames, HubPorts& ports)
    : engine_(engine),
      connections_(connections),
      devices_(devices),
      storage_(storage),
      nicknames_(nicknames),
      ports_(ports) {}

// The three thread starters do nothing for a record without transfer state. The stop and release
// calls take the state itself, so they have nothing to check.
void DaemonPeers::startDeviceWorkerThread(DeviceRecord& r) {
    if (r.transfer) engine_.startDeviceWorker(*r.transfer);
}
void DaemonPeers::startUrbReaperThread(DeviceRecord& r) {
    if (r.transfer) engine_.startUrbReaper(*r.transfer);
}
void DaemonPeers::startCompletionDispatchThread(DeviceRecord& r) {
    if (r.transfer) engine_.startCompletionDispatcher(*r.transfer);
}
void DaemonPeers::stopUrbReaperThread(DeviceTransferState& t) {
    engine_.stopUrbReaper(t);
}
void DaemonPeers::releaseHandedBackTransfers(DeviceTransferState& t) {
    engine_.releaseHandedBackTransfers(t);
}
// The storage release is passed along with the device manager and the asking connection, so the
// capture preparation can use all three.
int DaemonPeers::prepareDeviceForCapture(uint32_t address, uint16_t connectionId) {
    return kestrun::prepareDeviceForCapture(devices_, storage_, address, connectionId);
}
int DaemonPeers::syncSetConfig(uint32_t address, int config) {
    return syncSetConfigOf(devices_.table(), address, config);
}

void DaemonPeers::startPortPowerCycle(uint32_t address) {
    ports_.startPortPowerCycle(address);
}

// Each send takes its vector by value and copies it once more into a message, so the queued
// message never shares the caller's bytes.
void DaemonPeers::sendMessage(uint16_t id, std::vector<uint8_t> m) {
    connections_.sendMessage(id, toMessage(m));
}
void DaemonPeers::broadcastMessage(std::vector<uint8_t> m) {
    connections_.broadcastMessage(toMessage(m));
}
void DaemonPeers::broadcastToHubAwareClients(std::vector<uint8_t> m) {
    connections_.broadcastToHubAwareClients(toMessage(m));
}
void DaemonPeers::sendText(uint16_t id, const char* text) {
    connections_.sendMessage(id, buildTextMessage(text));
}

// The three version parts are read together under the connection's identity lock. When no
// connection has the id, the caller gets an empty optional instead.
std::optional<ClientVersion> DaemonPeers::connectionClientVersion(uint16_t id) {
    ClientVersion v;
    bool found = connections_.withConnection(id, [&](Connection& c) {
        MutexLock identity(&c.identityMu);
        v = {c.clientVersion[0], c.clientVersion[1], c.clientVersion[2]};
    });
    if (!found) return std::nullopt;
    return v;
}

// clientId and clientHostname are fixed arrays that may fill their whole size without a NUL, so
// strnlen bounds each copy by the array size. peerKnown is false exactly when the stored address
// family is AF_UNSPEC.
std::optional<ConnectionIdentity> DaemonPeers::connectionIdentity(uint16_t id) {
    ConnectionIdentity who;
    bool found = connections_.withConnection(id, [&](Connection& c) {
        MutexLock identity(&c.identityMu);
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

std::shared_ptr<GateScripts> DaemonPeers::connectionGateScripts(uint16_t id) {
    return kestrun::connectionGateScripts(connections_, id);
}

// out must have room for 128 bytes.
bool DaemonPeers::takeDevicePassword(uint16_t id, uint32_t address, char out[128]) {
    return connections_.takeDevicePassword(id, address, out);
}

uint16_t DaemonPeers::nextConnectionId() {
    return connections_.nextConnectionId();
}

void DaemonPeers::removeConnection(uint16_t id, const char* reason) {
    connections_.removeConnection(id, reason);
}

// Looks the device up in the bindings list. An unbound device gives an empty optional; a bound one
// gives its connection, client id and binding time, with the client id copied at the holder
// array's full size.
std::optional<DeviceHolder> DaemonPeers::findDeviceHolder(uint32_t address) {
    std::optional<BindingRecord> b = devices_.bindings().ofDevice(address);
    if (!b) return std::nullopt;
    DeviceHolder h;
    h.connectionId = b->connectionId;
    memcpy(h.clientId, b->clientId, sizeof h.clientId);
    h.boundAt = b->boundAt;
    return h;
}

// Only the connection and the device address of a binding id are returned; an unknown id gives an
// empty optional.
std::optional<BindingInfo> DaemonPeers::findBinding(uint16_t id) {
    std::optional<BindingRecord> b = devices_.bindings().byId(id);
    if (!b) return std::nullopt;
    return BindingInfo{b->connectionId, b->deviceAddress};
}

bool DaemonPeers::lookupNickname(uint32_t address, uint16_t productId, uint16_t vendorId,
                                 const char* serial, char* dest) {
    return nicknames_.lookupNickname(address, productId, vendorId, serial, dest);
}

}  // namespace kestrun
