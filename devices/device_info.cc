/*
 * Builds and sends MSG_DEVICE_INFO. sendDeviceState gathers the holder's client id, uuid, address
 * and hostname from peers and takes the device's summary from the table. It hands the merged
 * DeviceInfoFields to buildDeviceInfoMessage, which adds the nickname and the hide-client-info
 * setting before encodeDeviceInfo writes each field at a fixed payload offset. A null target means
 * a broadcast, while a target answers one request. The bound-time and idle-time handlers answer
 * from the holder and from the device record.
 */
#include "devices/device_info.h"

#include <netinet/in.h>
#include <time.h>

#include <cstring>
#include <vector>

#include "core/log.h"
#include "core/settings.h"
#include "devices/device_peers.h"
#include "devices/device_table.h"
#include "devices/message_bytes.h"
#include "transfer/device_transfer_state.h"

namespace kestrun {

namespace {

constexpr uint8_t kInterfaceDescriptor = 4;

// Copies at most limit bytes and writes no terminator. A null text leaves the field untouched.
void putText(uint8_t* dest, size_t limit, const char* text) {
    if (text == nullptr) return;
    memcpy(dest, text, strnlen(text, limit));
}

}  // namespace

// Walks descriptors by their length bytes from offset 27 until it meets a zero length or an
// interface descriptor, then returns the class, subclass and protocol found there. A null buffer,
// a match too near the end, or a walk that leaves the buffer keeps the defaults.
FirstInterface firstInterface(const uint8_t* d, uint32_t deviceAddress) {
    FirstInterface out;
    if (d == nullptr) return out;
    // The buffer is zero past the bytes read from sysfs, so the walk meets a
    // zero bLength there; it never reads past the buffer itself.
    size_t at = 27;
    while (at + 2 <= kDescriptorsSize) {
        bool empty = d[at] == 0;
        if (empty || d[at + 1] == kInterfaceDescriptor) {
            // Every address that names no device (its buffer all zeros, no
            // device descriptor) is one source: a client can name any number.
            if (empty) {
                logRepeated(LOG_INFO, deviceSource(d[0] == 0 ? 0 : deviceAddress),
                            "Empty descriptor for device at address %u!", deviceAddress);
            }
            // The class triple is read only when 8 bytes from the match still fit in the buffer.
            if (at + 8 <= kDescriptorsSize) {
                out.interfaceClass = d[at + 5];
                out.interfaceSubClass = d[at + 6];
                out.interfaceProtocol = d[at + 7];
            }
            return out;
        }
        at += d[at];
    }
    return out;
}

std::vector<uint8_t> encodeDeviceInfo(const DeviceInfoFields& f, const char* nickname,
                                      bool hideClientInfo, const uint8_t* request) {
    std::vector<uint8_t> m = newMessage(MSG_DEVICE_INFO, kDeviceInfoPayloadSize, request);
    uint8_t* p = m.data() + kMessageHeaderSize;
    putLe16(p + 0, f.vendorId);
    putLe16(p + 2, f.productId);
    putText(p + 4, 63, f.manufacturer);
    putText(p + 68, 63, f.product);
    putLe32(p + 132, f.deviceAddress);
    p[136] = f.state;
    if (f.holderUuid != nullptr) memcpy(p + 137, f.holderUuid, 16);
    if (f.holderAddress != nullptr) {
        if (f.holderAddress->sa_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(f.holderAddress);
            memcpy(p + 153, &in->sin_addr, 4);
        } else if (f.holderAddress->sa_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(f.holderAddress);
            const uint8_t* a = in6->sin6_addr.s6_addr;
            static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
            if (memcmp(a, kMapped, 12) == 0) {
                memcpy(p + 153, a + 12, 4);
            } else {
                memcpy(p + 290, a, 16);
            }
        }
    }
    putText(p + 157, 63, nickname);
    if (f.descriptors != nullptr) {
        p[221] = f.descriptors[17];
        p[222] = f.descriptors[22];
    }
    FirstInterface first = firstInterface(f.descriptors, f.deviceAddress);
    p[223] = first.interfaceClass;
    p[224] = first.interfaceSubClass;
    p[225] = first.interfaceProtocol;
    putText(p + 226, 63, f.holderClientId);
    putText(p + 306, 127, f.serial);
    putText(p + 434, 63, f.holderHostname);
    // The byte is 1 when the server hides client information; the holder fields above are filled
    // in either way.
    p[498] = hideClientInfo ? 1 : 0;
    p[499] = f.port;
    putLe32(p + 500, f.parentHubAddress);
    // Container ids are copied only when present, while their flags are written as given.
    if (f.parentContainerId != nullptr) memcpy(p + 504, f.parentContainerId, 16);
    p[520] = f.parentContainerIdFlag;
    if (f.containerId != nullptr) memcpy(p + 521, f.containerId, 16);
    p[537] = f.containerIdFlag;
    p[538] = f.portCount;
    return m;
}

std::vector<uint8_t> buildDeviceInfoMessage(DevicePeers& peers, const DeviceInfoFields& f,
                                            const uint8_t* request) {
    char nickname[64] = {};
    peers.lookupNickname(f.deviceAddress, f.productId, f.vendorId, f.serial, nickname);
    // The nickname is looked up by address, product, vendor and serial each time a message is
    // built.
    return encodeDeviceInfo(f, nickname, serverSettings().hideClientInfo, request);
}

DeviceInfoFields deviceInfoFields(const DeviceSummary& s) {
    DeviceInfoFields f;
    f.deviceAddress = s.deviceAddress;
    f.vendorId = s.vendorId;
    f.productId = s.productId;
    f.state = s.state;
    f.manufacturer = s.manufacturer;
    f.product = s.product;
    f.serial = s.serial;
    f.descriptors = s.descriptors.get();
    f.port = s.port;
    f.parentHubAddress = s.parentHubAddress;
    f.parentContainerId = s.parentContainerId;
    f.parentContainerIdFlag = s.parentContainerIdFlag;
    f.containerId = s.containerId;
    f.containerIdFlag = s.containerIdFlag;
    f.portCount = s.portCount;
    return f;
}

bool clientIsHubAware(int major, int minor, int patch) {
    if (major != 5) return major > 5;
    if (minor != 5) return minor > 5;
    return patch >= 8;
}

void sendDeviceState(DeviceTable& table, DevicePeers& peers, uint32_t deviceAddress,
                     const DeviceStateTarget* target) {
    // The holder, when the device is bound.
    uint8_t uuid[16] = {};
    sockaddr_storage peer{};
    char clientId[64] = {};
    char hostname[64] = {};
    bool bound = false;
    // When unbound, every holder field stays zero or empty. When bound but the connection is gone,
    // only the client id from the holder is filled.
    if (auto holder = peers.findDeviceHolder(deviceAddress)) {
        bound = true;
        memcpy(clientId, holder->clientId, sizeof(clientId));
        clientId[63] = '\0';
        if (auto who = peers.connectionIdentity(holder->connectionId)) {
            memcpy(uuid, who->uuid, sizeof(uuid));
            if (who->peerKnown) peer = who->peer;
            snprintf(hostname, sizeof(hostname), "%s", who->clientHostname.c_str());
        }
    }

    // The device's own fields.
    DeviceSummary record = table.summary(deviceAddress);

    // The message.
    DeviceInfoFields f = deviceInfoFields(record);
    f.holderUuid = uuid;
    // The address is passed only when bound. A holder whose peer is unknown passes a zeroed
    // storage whose family matches neither branch, so no address is written.
    f.holderAddress = bound ? reinterpret_cast<const sockaddr*>(&peer) : nullptr;
    f.holderClientId = clientId;
    f.holderHostname = hostname;
    std::vector<uint8_t> message =
        buildDeviceInfoMessage(peers, f, target != nullptr ? target->request : nullptr);

    // Hubs only to clients that know them.
    bool hub = record.hub;
    // With no target, a hub goes only to hub-aware clients and any other device goes to all.
    if (target == nullptr) {
        if (hub) {
            peers.broadcastToHubAwareClients(std::move(message));
        } else {
            peers.broadcastMessage(std::move(message));
        }
        return;
    }
    if (hub) {
        std::optional<ClientVersion> v = peers.connectionClientVersion(target->connectionId);
        // A hub is withheld from a client whose version is unknown or too old.
        if (!v || !clientIsHubAware(v->major, v->minor, v->patch)) return;
    }
    peers.sendMessage(target->connectionId, std::move(message));
}

void handleListDevicesRequest(DeviceTable& table, DevicePeers& peers, uint16_t connectionId,
                              const uint8_t* header) {
    DeviceStateTarget target{connectionId, header};
    // Sends one message per listed address, each built with the request's header.
    for (uint32_t address : table.addresses()) sendDeviceState(table, peers, address, &target);
}

// Replies with the seconds since boundAt on the monotonic clock; for example, now 1000 and boundAt
// 940 give 60. There is no reply when the device has no holder or the clock cannot be read.
void handleGetBoundTimeRequest(DevicePeers& peers, uint16_t connectionId, const uint8_t* header) {
    uint32_t address = getLe32(header + kHeaderDeviceOffset);
    std::optional<DeviceHolder> holder = peers.findDeviceHolder(address);
    if (!holder) return;
    timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return;
    std::vector<uint8_t> reply = newMessage(MSG_GET_BOUND_TIME_REPLY, 8, header);
    putLe64(&reply[kMessageHeaderSize], static_cast<uint64_t>(now.tv_sec - holder->boundAt));
    peers.sendMessage(connectionId, std::move(reply));
}

void handleGetIdleTimeRequest(DeviceTable& table, DevicePeers& peers, uint16_t connectionId,
                              const uint8_t* header) {
    uint32_t address = getLe32(header + kHeaderDeviceOffset);
    timespec last = {0, 0};
    bool managed = false;
    // The engine stamps requests on its own (coarse) clock: read on that one.
    clockid_t clock = CLOCK_MONOTONIC;
    table.withRecord(address, [&](const DeviceRecord& d) {
        last = d.lastRequestTime;
        // When transfer state exists, its nanosecond stamp supersedes lastRequestTime. It is split
        // into seconds and nanoseconds, for example 12500000000 ns into 12 s and 500000000 ns, and
        // compared on the coarse clock.
        if (d.transfer) {
            int64_t ns = d.transfer->lastRequestTimeNs.load();
            last = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
            clock = CLOCK_MONOTONIC_COARSE;
        }
        managed = true;
    });
    // 0x80000000 is sent when the address is not managed, no request was ever stamped, or the
    // clock fails. Otherwise the reply holds the tv_sec difference in whole seconds, with
    // nanoseconds ignored.
    uint32_t idle = 0x80000000u;
    timespec now;
    if (managed && (last.tv_sec != 0 || last.tv_nsec != 0) && clock_gettime(clock, &now) == 0) {
        idle = static_cast<uint32_t>(static_cast<int32_t>(now.tv_sec - last.tv_sec));
    }
    std::vector<uint8_t> reply = newMessage(MSG_GET_IDLE_TIME_REPLY, 4, header);
    putLe32(&reply[kMessageHeaderSize], idle);
    peers.sendMessage(connectionId, std::move(reply));
}

}  // namespace kestrun
