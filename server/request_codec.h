// Payload codecs of the transfer and device-operation requests: plain
// functions from a request's payload bytes to its fields, bounded by the
// bytes received, and the reply sizes they imply. All size arithmetic is
// 64-bit; a request whose lengths do not fit its payload, or whose reply
// would not fit in one frame, is refused (-EINVAL) and never carried out.
#pragma once

#include <cstdint>

#include "net/message_types.h"
#include "server/reply_layout.h"
#include "transfer/device_request.h"

namespace kestrun {

struct ControlTransferFields {  // 13
    uint32_t endpoint = 0;
    uint32_t flags = 0;
    UsbSetup setup;
    const uint8_t* setupBytes = nullptr;  // the 8 bytes, echoed in the reply
    const uint8_t* outData = nullptr;     // wLength bytes, OUT only
    bool in = false;
    uint32_t replyPayload = 0;
};
int parseControlTransfer(const uint8_t* payload, uint32_t length, ControlTransferFields* out);

struct SyncControlFields {  // 59
    UsbSetup setup;
    const uint8_t* outData = nullptr;
    bool in = false;
    uint32_t replyPayload = 0;
};
int parseSyncControlTransfer(const uint8_t* payload, uint32_t length, SyncControlFields* out);

struct BulkTransferFields {  // 18, 74
    uint32_t endpoint = 0;
    uint8_t flags = 0;
    uint32_t typeWord = 0;  // low byte the URB type; for 74 the stream id
    uint32_t length = 0;
    const uint8_t* outData = nullptr;
    bool in = false;
    uint32_t replyPayload = 0;
};
int parseBulkTransfer(const uint8_t* payload, uint32_t length, BulkTransferFields* out);

// 36, 77. The descriptors are 12 bytes each {length, actual_length, status},
// read from the payload unaligned. n is at most 65,535 and the packets'
// lengths add up to no more than dataLength (the URBs point into an area of
// that size).
struct IsoTransferFields {
    uint32_t endpoint = 0;
    uint32_t dataLength = 0;
    uint32_t packetCount = 0;
    const uint8_t* descriptors = nullptr;  // 12 x packetCount bytes
    const uint8_t* outData = nullptr;      // dataLength bytes, OUT only
    bool in = false;
    // Unpacked: 12 (n + 1), plus dataLength for IN; a packed reply is never
    // longer.
    uint32_t replyPayload = 0;
};
constexpr uint32_t kMaxIsoPackets = 65535;
constexpr uint32_t kIsoHeaderSize = 17;
int parseIsoTransfer(const uint8_t* payload, uint32_t length, IsoTransferFields* out);

struct StreamsFields {  // 70, 72
    uint32_t streamCount = 0;
    uint32_t endpointCount = 0;
    const uint8_t* endpoints = nullptr;
};
int parseStreams(const uint8_t* payload, uint32_t length, StreamsFields* out);

// 26, 28, 30, 50: the endpoint word.
int parseEndpointWord(const uint8_t* payload, uint32_t length, uint32_t* endpoint);

struct ResetAndRestoreFields {  // 51
    uint8_t configuration = 0;
    uint8_t interfaceCount = 0;
    uint8_t altSettings[16] = {};
};
int parseResetAndRestore(const uint8_t* payload, uint32_t length, ResetAndRestoreFields* out);

// The reply type of a transfer or device-operation request type; 0 for every
// other type and for an id no type has.
uint8_t replyTypeFor(uint8_t requestType);

}  // namespace kestrun
