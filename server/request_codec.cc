/*
 * Each parser first checks a minimum payload length, then reads the little-endian fields and,
 * where the request has a direction, derives it. It checks that any OUT data or descriptor array
 * lies within the received bytes, and only then writes the filled struct to out, so a refused
 * request leaves out untouched. Each transfer parser also reports the reply payload size it
 * implies, and replyTypeFor pairs each request type with its reply type.
 */
#include "server/request_codec.h"

#include <cerrno>
#include <cstring>

#include "core/little_endian.h"
#include "net/message.h"
#include "transfer/urb_builder.h"

namespace kestrun {

namespace {

// The sum is 64-bit, so a reply payload near 4 GiB compares as too large rather than wrapping.
bool fitsFrame(uint64_t replyPayload) {
    return kMessageHeaderSize + replyPayload <= kMaxMessageSize;
}

// The setup packet's order is bmRequestType, bRequest, then three 16-bit little-endian words.
UsbSetup readSetup(const uint8_t* p) {
    UsbSetup s;
    s.bmRequestType = p[0];
    s.bRequest = p[1];
    s.wValue = getLe16(p + 2);
    s.wIndex = getLe16(p + 4);
    s.wLength = getLe16(p + 6);
    return s;
}

}  // namespace

int parseControlTransfer(const uint8_t* payload, uint32_t length, ControlTransferFields* out) {
    // The layout is the endpoint word, the flags word, the 8-byte setup, then OUT data from byte
    // 16.
    if (length < 16) return -EINVAL;
    ControlTransferFields f;
    f.endpoint = getLe32(payload);
    f.flags = getLe32(payload + 4);
    f.setupBytes = payload + 8;
    f.setup = readSetup(payload + 8);
    // The direction comes from bit 7 of bmRequestType, not from the endpoint word.
    f.in = (f.setup.bmRequestType & 0x80) != 0;
    if (!f.in) {
        // OUT needs all wLength bytes received: wLength 64 needs a payload of at least 80.
        if (uint64_t{length} < 16 + uint64_t{f.setup.wLength}) return -EINVAL;
        f.outData = payload + 16;
    }
    // IN reserves wLength bytes behind the 16-byte reply header, so wLength 255 gives 271; OUT
    // replies carry no data.
    f.replyPayload = kControlReplyData + (f.in ? f.setup.wLength : 0);
    *out = f;
    return 0;
}

int parseSyncControlTransfer(const uint8_t* payload, uint32_t length, SyncControlFields* out) {
    // The setup packet opens this payload, and OUT data follows it at byte 8.
    if (length < 8) return -EINVAL;
    SyncControlFields f;
    f.setup = readSetup(payload);
    f.in = (f.setup.bmRequestType & 0x80) != 0;
    if (!f.in) {
        if (uint64_t{length} < 8 + uint64_t{f.setup.wLength}) return -EINVAL;
        f.outData = payload + 8;
    }
    // IN with wLength 18 gives 4 + 18 = 22.
    f.replyPayload = kTransferReplyData + (f.in ? f.setup.wLength : 0);
    *out = f;
    return 0;
}

int parseBulkTransfer(const uint8_t* payload, uint32_t length, BulkTransferFields* out) {
    // The layout is the endpoint word, a flags byte at 4, the type word at 5, the length at 9,
    // then OUT data from 13; the words are read unaligned.
    if (length < 13) return -EINVAL;
    BulkTransferFields f;
    f.endpoint = getLe32(payload);
    f.flags = payload[4];
    f.typeWord = getLe32(payload + 5);
    f.length = getLe32(payload + 9);
    // Here the direction is bit 7 of the endpoint.
    f.in = (f.endpoint & 0x80) != 0;
    uint64_t reply = kTransferReplyData;
    if (f.in) {
        reply += f.length;
    } else {
        if (uint64_t{length} < 13 + uint64_t{f.length}) return -EINVAL;
        f.outData = payload + 13;
    }
    // Only IN replies grow with length, a full 32-bit value: IN length 0xFFFFFFFF makes 4 +
    // 4294967295 in 64 bits, which fails fitsFrame.
    if (!fitsFrame(reply)) return -EINVAL;
    f.replyPayload = static_cast<uint32_t>(reply);
    *out = f;
    return 0;
}

int parseIsoTransfer(const uint8_t* payload, uint32_t length, IsoTransferFields* out) {
    // The header holds the endpoint at 0, dataLength at 5 and packetCount at 13; the descriptors
    // follow at 17.
    if (length < kIsoHeaderSize) return -EINVAL;
    IsoTransferFields f;
    f.endpoint = getLe32(payload);
    f.dataLength = getLe32(payload + 5);
    f.packetCount = getLe32(payload + 13);
    f.in = (f.endpoint & 0x80) != 0;
    // Bounding the count first keeps 12 times it small before the descriptors are checked against
    // the payload.
    if (f.packetCount > kMaxIsoPackets) return -EINVAL;
    const uint64_t descriptorBytes = uint64_t{kIsoDescriptorSize} * f.packetCount;
    uint64_t needed = kIsoHeaderSize + descriptorBytes;
    if (!f.in) needed += f.dataLength;
    if (uint64_t{length} < needed) return -EINVAL;
    f.descriptors = payload + kIsoHeaderSize;
    // The sum is read only after the length check has placed every descriptor inside the payload;
    // each descriptor's first word is the packet's length.
    uint64_t sum = 0;
    for (uint32_t k = 0; k < f.packetCount; ++k)
        sum += getLe32(f.descriptors + size_t{kIsoDescriptorSize} * k);
    if (sum > f.dataLength) return -EINVAL;
    if (!f.in) f.outData = f.descriptors + descriptorBytes;
    // IN with 2 packets and dataLength 1024 gives 12 + 24 + 1024 = 1060.
    const uint64_t reply = kIsoReplyHeaderSize + descriptorBytes + (f.in ? f.dataLength : 0);
    if (!fitsFrame(reply)) return -EINVAL;
    f.replyPayload = static_cast<uint32_t>(reply);
    *out = f;
    return 0;
}

int parseStreams(const uint8_t* payload, uint32_t length, StreamsFields* out) {
    if (length < 8) return -EINVAL;
    StreamsFields f;
    f.streamCount = getLe32(payload);
    f.endpointCount = getLe32(payload + 4);
    // Each endpoint is one byte, so 3 endpoints need 11 bytes.
    if (uint64_t{length} < 8 + uint64_t{f.endpointCount}) return -EINVAL;
    f.endpoints = payload + 8;
    *out = f;
    return 0;
}

int parseEndpointWord(const uint8_t* payload, uint32_t length, uint32_t* endpoint) {
    if (length < 4) return -EINVAL;
    *endpoint = getLe32(payload);
    return 0;
}

int parseResetAndRestore(const uint8_t* payload, uint32_t length, ResetAndRestoreFields* out) {
    if (length < 2) return -EINVAL;
    ResetAndRestoreFields f;
    f.configuration = payload[0];
    f.interfaceCount = payload[1];
    // At most 16 alt settings are required and copied: interfaceCount 20 needs only 18 bytes and
    // copies 16, while interfaceCount keeps the value sent.
    uint32_t n = f.interfaceCount < 16 ? f.interfaceCount : 16;
    if (length < 2 + n) return -EINVAL;
    memcpy(f.altSettings, payload + 2, n);
    *out = f;
    return 0;
}

uint8_t replyTypeFor(uint8_t requestType) {
    // Every type is named here, with no default, so that a new one must be
    // given its reply type (or none) where the compiler's -Wswitch asks.
    switch (static_cast<MessageType>(requestType)) {
        case MSG_CONTROL_TRANSFER:
            return MSG_CONTROL_TRANSFER_REPLY;
        case MSG_SYNC_CONTROL_TRANSFER:
            return MSG_SYNC_CONTROL_TRANSFER_REPLY;
        case MSG_BULK_INT_TRANSFER:
        case MSG_BULK_STREAM_TRANSFER:
            // Plain bulk or interrupt transfers and stream transfers share one reply type.
            return MSG_BULK_INT_TRANSFER_REPLY;
        case MSG_ISO_TRANSFER:
            return MSG_ISO_TRANSFER_REPLY;
        case MSG_PACKED_ISO_TRANSFER:
            return MSG_PACKED_ISO_TRANSFER_REPLY;
        case MSG_ALLOC_STREAMS:
            return MSG_ALLOC_STREAMS_REPLY;
        case MSG_FREE_STREAMS:
            return MSG_FREE_STREAMS_REPLY;
        case MSG_RESET_DEVICE:
        case MSG_RESET_AND_RESTORE:
            // Reset and restore is answered with the reset device's reply type.
            return MSG_RESET_DEVICE_REPLY;
        case MSG_CLEAR_HALT:
            return MSG_CLEAR_HALT_REPLY;
        case MSG_RESET_ENDPOINT:
            return MSG_RESET_ENDPOINT_REPLY;
        case MSG_ABORT_ENDPOINT:
            return MSG_ABORT_ENDPOINT_REPLY;
        case MSG_FULL_ENDPOINT_RESET:
            return MSG_FULL_ENDPOINT_RESET_REPLY;
        // Not transfers or device operations, and the replies themselves.
        case MSG_HELLO:
        case MSG_HELLO_REPLY:
        case MSG_ECHO:
        case MSG_DEVICE_UNBOUND:
        case MSG_LIST_DEVICES:
        case MSG_TYPE_10:
        case MSG_TYPE_11:
        case MSG_PING:
        case MSG_CONTROL_TRANSFER_REPLY:
        case MSG_PONG:
        case MSG_DEVICE_INFO:
        case MSG_ECHO_REPLY:
        case MSG_BULK_INT_TRANSFER_REPLY:
        case MSG_GET_PORT_STATUS:
        case MSG_GET_PORT_STATUS_REPLY:
        case MSG_RESET_DEVICE_REPLY:
        case MSG_TEXT:
        case MSG_BIND:
        case MSG_CLEAR_HALT_REPLY:
        case MSG_RESET_ENDPOINT_REPLY:
        case MSG_ABORT_ENDPOINT_REPLY:
        case MSG_FULL_ENDPOINT_RESET_REPLY:
        case MSG_TYPE_33:
        case MSG_TYPE_34:
        case MSG_UNBIND:
        case MSG_ISO_TRANSFER_REPLY:
        case MSG_BIND_REPLY:
        case MSG_RENAME_SERVER:
        case MSG_SERVER_INFO:
        case MSG_CHANGE_NICKNAME:
        case MSG_FORWARD_TO_CLIENT:
        case MSG_CUSTOM_EVENT:
        case MSG_PORT_POWER:
        case MSG_PORT_POWER_REPLY:
        case MSG_SYNC_CONTROL_TRANSFER_REPLY:
        case MSG_IGNORE_DEVICE:
        case MSG_ADD_REVERSE_CLIENT:
        case MSG_REMOVE_REVERSE_CLIENT:
        case MSG_GET_REVERSE_CLIENTS:
        case MSG_GET_REVERSE_CLIENTS_REPLY:
        case MSG_SET_DEVICE_PASSWORD:
        case MSG_SET_DEVICE_PASSWORD_REPLY:
        case MSG_TYPE_68:
        case MSG_ALLOC_STREAMS_REPLY:
        case MSG_FREE_STREAMS_REPLY:
        case MSG_PACKED_ISO_TRANSFER_REPLY:
        case MSG_GET_IGNORED_DEVICES:
        case MSG_GET_IGNORED_DEVICES_REPLY:
        case MSG_UNIGNORE_DEVICE:
        case MSG_GET_BOUND_TIME:
        case MSG_GET_BOUND_TIME_REPLY:
        case MSG_CLAIM_PORT:
        case MSG_RELEASE_PORT:
        case MSG_GET_IDLE_TIME:
        case MSG_GET_IDLE_TIME_REPLY:
        case MSG_AUTOPROBE_OFF:
        case MSG_AUTOPROBE_ON:
            return 0;
    }
    // An id no type has.
    return 0;
}

}  // namespace kestrun
