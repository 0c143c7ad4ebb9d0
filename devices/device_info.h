// MSG_DEVICE_INFO: what clients learn about a shared device, byte for byte,
// and the device queries (list, bound time, idle time).
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "devices/device_record.h"

namespace kestrun {

class DevicePeers;
class DeviceTable;

constexpr uint32_t kDeviceInfoPayloadSize = 539;

// Everything one MSG_DEVICE_INFO carries. Texts are NUL-terminated; holder
// fields are null when the device is not bound.
struct DeviceInfoFields {
    uint32_t deviceAddress = 0;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint8_t state = 0;
    const char* manufacturer = "";
    const char* product = "";
    const char* serial = "";
    const uint8_t* descriptors = nullptr;  // kDescriptorsSize bytes, or null
    uint8_t port = 0;
    uint32_t parentHubAddress = 0;
    const uint8_t* parentContainerId = nullptr;  // 16 bytes, or null
    uint8_t parentContainerIdFlag = 0;
    const uint8_t* containerId = nullptr;  // 16 bytes, or null
    uint8_t containerIdFlag = 0;
    uint8_t portCount = 0;
    const uint8_t* holderUuid = nullptr;  // 16 bytes
    const sockaddr* holderAddress = nullptr;
    const char* holderClientId = nullptr;
    const char* holderHostname = nullptr;
};

// The device's own fields (the holder's stay null).
DeviceInfoFields deviceInfoFields(const DeviceSummary& summary);

struct FirstInterface {
    uint8_t interfaceClass = 0;
    uint8_t interfaceSubClass = 0;
    uint8_t interfaceProtocol = 0;
};
// Class, subclass and protocol of the first interface descriptor after the
// first configuration descriptor, never reading past the descriptors buffer.
FirstInterface firstInterface(const uint8_t* descriptors, uint32_t deviceAddress);

// The message bytes (header and payload) for fields with this nickname;
// request: the 33 header bytes of the request it answers, or null.
std::vector<uint8_t> encodeDeviceInfo(const DeviceInfoFields& fields, const char* nickname,
                                      bool hideClientInfo, const uint8_t* request);

// As encodeDeviceInfo, with the nickname list and HideClientInfo applied.
std::vector<uint8_t> buildDeviceInfoMessage(DevicePeers& peers, const DeviceInfoFields& fields,
                                            const uint8_t* request);

// Hubs go only to clients of version 5.5.8 or later.
bool clientIsHubAware(int major, int minor, int patch);

// Sends the device's current state to one connection (answering request) or,
// without a target, to every connection (hubs: hub-aware ones only).
struct DeviceStateTarget {
    uint16_t connectionId;
    const uint8_t* request;
};
void sendDeviceState(DeviceTable& table, DevicePeers& peers, uint32_t deviceAddress,
                     const DeviceStateTarget* target);

// Message handlers. header: the request's 33 header bytes.
void handleListDevicesRequest(DeviceTable& table, DevicePeers& peers, uint16_t connectionId,
                              const uint8_t* header);
void handleGetBoundTimeRequest(DevicePeers& peers, uint16_t connectionId, const uint8_t* header);
void handleGetIdleTimeRequest(DeviceTable& table, DevicePeers& peers, uint16_t connectionId,
                              const uint8_t* header);

}  // namespace kestrun
