// The message header's layout and every message type id, in one place for
// every subsystem that builds or reads messages.
//
// A message is the 33-byte header (packed, little-endian) and then
// payloadLength bytes of payload. The byte offsets are for code that builds
// messages as byte strings (the device manager's pure builders); they are
// checked against the struct below.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/little_endian.h"

namespace kestrun {

// The header is used in place; its fields are little-endian whatever the
// host: read with get(), written with set().
struct MessageHeader {
    uint8_t type;
    Le32 reserved;  // written as 0, ignored on receipt
    Le32 context0;
    Le32 context1;
    Le32 context2;
    Le32 context3;
    Le32 context4;
    Le32 deviceAddress;
    Le32 payloadLength;
};

constexpr size_t kMessageHeaderSize = 33;
constexpr size_t kHeaderContextOffset = 5;  // the five context words, 20 bytes
constexpr size_t kHeaderDeviceOffset = 25;
constexpr size_t kHeaderLengthOffset = 29;
static_assert(sizeof(MessageHeader) == kMessageHeaderSize && alignof(MessageHeader) == 1);
static_assert(offsetof(MessageHeader, context0) == kHeaderContextOffset);
static_assert(offsetof(MessageHeader, deviceAddress) == kHeaderDeviceOffset);
static_assert(offsetof(MessageHeader, payloadLength) == kHeaderLengthOffset);

// The largest message (header and payload) one frame may carry.
constexpr uint64_t kMaxMessageSize = 52428800;

// Every type id, requests with their replies.
enum MessageType : uint8_t {
    MSG_HELLO = 0,
    MSG_HELLO_REPLY = 1,
    MSG_ECHO = 2,
    MSG_DEVICE_UNBOUND = 7,
    MSG_LIST_DEVICES = 9,
    MSG_TYPE_10 = 10,
    MSG_TYPE_11 = 11,
    MSG_PING = 12,
    MSG_CONTROL_TRANSFER = 13,
    MSG_CONTROL_TRANSFER_REPLY = 14,
    MSG_PONG = 15,
    MSG_DEVICE_INFO = 16,
    MSG_ECHO_REPLY = 17,
    MSG_BULK_INT_TRANSFER = 18,
    MSG_BULK_INT_TRANSFER_REPLY = 19,
    MSG_GET_PORT_STATUS = 20,
    MSG_GET_PORT_STATUS_REPLY = 21,
    MSG_RESET_DEVICE = 22,
    MSG_RESET_DEVICE_REPLY = 23,
    MSG_TEXT = 24,
    MSG_BIND = 25,
    MSG_CLEAR_HALT = 26,
    MSG_CLEAR_HALT_REPLY = 27,
    MSG_RESET_ENDPOINT = 28,
    MSG_RESET_ENDPOINT_REPLY = 29,
    MSG_ABORT_ENDPOINT = 30,
    MSG_ABORT_ENDPOINT_REPLY = 31,
    MSG_FULL_ENDPOINT_RESET_REPLY = 32,
    MSG_TYPE_33 = 33,
    MSG_TYPE_34 = 34,
    MSG_UNBIND = 35,
    MSG_ISO_TRANSFER = 36,
    MSG_ISO_TRANSFER_REPLY = 37,
    MSG_BIND_REPLY = 39,
    MSG_RENAME_SERVER = 40,
    MSG_SERVER_INFO = 41,
    MSG_CHANGE_NICKNAME = 42,
    MSG_FORWARD_TO_CLIENT = 45,
    MSG_CUSTOM_EVENT = 47,
    MSG_PORT_POWER = 48,
    MSG_PORT_POWER_REPLY = 49,
    MSG_FULL_ENDPOINT_RESET = 50,
    MSG_RESET_AND_RESTORE = 51,
    MSG_SYNC_CONTROL_TRANSFER = 59,
    MSG_SYNC_CONTROL_TRANSFER_REPLY = 60,
    MSG_IGNORE_DEVICE = 61,
    MSG_ADD_REVERSE_CLIENT = 62,
    MSG_REMOVE_REVERSE_CLIENT = 63,
    MSG_GET_REVERSE_CLIENTS = 64,
    MSG_GET_REVERSE_CLIENTS_REPLY = 65,
    MSG_SET_DEVICE_PASSWORD = 66,
    MSG_SET_DEVICE_PASSWORD_REPLY = 67,
    MSG_TYPE_68 = 68,
    MSG_ALLOC_STREAMS = 70,
    MSG_ALLOC_STREAMS_REPLY = 71,
    MSG_FREE_STREAMS = 72,
    MSG_FREE_STREAMS_REPLY = 73,
    MSG_BULK_STREAM_TRANSFER = 74,
    MSG_PACKED_ISO_TRANSFER_REPLY = 76,
    MSG_PACKED_ISO_TRANSFER = 77,
    MSG_GET_IGNORED_DEVICES = 78,
    MSG_GET_IGNORED_DEVICES_REPLY = 79,
    MSG_UNIGNORE_DEVICE = 80,
    MSG_GET_BOUND_TIME = 81,
    MSG_GET_BOUND_TIME_REPLY = 82,
    MSG_CLAIM_PORT = 83,
    MSG_RELEASE_PORT = 84,
    MSG_GET_IDLE_TIME = 85,
    MSG_GET_IDLE_TIME_REPLY = 86,
    MSG_AUTOPROBE_OFF = 87,
    MSG_AUTOPROBE_ON = 88,
};

}  // namespace kestrun
