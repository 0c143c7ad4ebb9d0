// Payload codecs of the transfer and device-operation requests: plain
// functions from a request's payload bytes to its fields, bounded by the
// bytes received, and the reply sizes they imply. All size arithmetic is
// 64-bit; a request whose lengths do not fit its payload, or whose reply
// would not fit in one frame, is refused (-EINVAL) and never carried out.
#pragma once

#include <cstdint>

#include "transfer/device_request.h"

namespace kestrun {

constexpr uint8_t MSG_CONTROL_TRANSFER = 13;
constexpr uint8_t MSG_CONTROL_TRANSFER_REPLY = 14;
constexpr uint8_t MSG_BULK_INT_TRANSFER = 18;
constexpr uint8_t MSG_BULK_INT_TRANSFER_REPLY = 19;
constexpr uint8_t MSG_RESET_DEVICE = 22;
constexpr uint8_t MSG_RESET_DEVICE_REPLY = 23;
constexpr uint8_t MSG_CLEAR_HALT = 26;
constexpr uint8_t MSG_CLEAR_HALT_REPLY = 27;
constexpr uint8_t MSG_RESET_ENDPOINT = 28;
constexpr uint8_t MSG_RESET_ENDPOINT_REPLY = 29;
constexpr uint8_t MSG_ABORT_ENDPOINT = 30;
constexpr uint8_t MSG_ABORT_ENDPOINT_REPLY = 31;
constexpr uint8_t MSG_FULL_ENDPOINT_RESET_REPLY = 32;
constexpr uint8_t MSG_FULL_ENDPOINT_RESET = 50;
constexpr uint8_t MSG_RESET_AND_RESTORE = 51;
constexpr uint8_t MSG_SYNC_CONTROL_TRANSFER = 59;
constexpr uint8_t MSG_SYNC_CONTROL_TRANSFER_REPLY = 60;
constexpr uint8_t MSG_ALLOC_STREAMS = 70;
constexpr uint8_t MSG_ALLOC_STREAMS_REPLY = 71;
constexpr uint8_t MSG_FREE_STREAMS = 72;
constexpr uint8_t MSG_FREE_STREAMS_REPLY = 73;
constexpr uint8_t MSG_BULK_STREAM_TRANSFER = 74;

// The largest message (header and payload) a frame may carry.
constexpr uint64_t kMaxMessageSize = 52428800;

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

// The reply type of a request type, 0 for none of these.
uint8_t replyTypeFor(uint8_t requestType);

}  // namespace kestrun
