// The message block every subsystem builds and passes around.
//
// A message is one heap block: an 8-byte frame reserve, the 33-byte
// MessageHeader, then payloadLength bytes of payload. The handle that code
// passes around is the address of the header, eight bytes into the block, so
// the transmit thread can write the frame header in front of an uncompressed
// message and send both in one write. Blocks are released only through
// freeMessage.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace kestrun {

// The wire format is little-endian and the header is used in place.
static_assert(std::endian::native == std::endian::little, "little-endian hosts only");

struct [[gnu::packed]] MessageHeader {
    uint8_t type;
    uint32_t reserved;  // written as 0, ignored on receipt
    uint32_t context0;
    uint32_t context1;
    uint32_t context2;
    uint32_t context3;
    uint32_t context4;
    uint32_t deviceAddress;
    uint32_t payloadLength;
};
static_assert(sizeof(MessageHeader) == 33);

constexpr size_t kMessageHeaderSize = sizeof(MessageHeader);
constexpr size_t kFrameReserve = 8;

inline uint8_t* messagePayload(MessageHeader* m) {
    return reinterpret_cast<uint8_t*>(m) + kMessageHeaderSize;
}
inline const uint8_t* messagePayload(const MessageHeader* m) {
    return reinterpret_cast<const uint8_t*>(m) + kMessageHeaderSize;
}
// Header and payload: the bytes a frame carries.
inline size_t messageSize(const MessageHeader* m) {
    return kMessageHeaderSize + m->payloadLength;
}
inline uint8_t* messageBlock(MessageHeader* m) {
    return reinterpret_cast<uint8_t*>(m) - kFrameReserve;
}

// A zero-filled plain block for a message of the given type and payload size.
// Aborts when memory runs out (payload sizes are bounded before this).
MessageHeader* allocMessage(uint8_t type, uint32_t payloadLength);
// Releases the message whose handle (address of its MessageHeader) is given;
// NULL is ignored. Every message, received or built, ends here: the dispatch
// thread after its handler, the transmit thread after writing,
// removeConnection for whatever is still queued, the broadcasts for the
// message they copied. Any thread may call it; the caller gives up the handle.
void freeMessage(MessageHeader* message);
// A new plain block with the same header and payload.
MessageHeader* copyMessage(const MessageHeader* m);
// A reply that copies the request's five context words and deviceAddress.
MessageHeader* allocReply(const MessageHeader* request, uint8_t type, uint32_t payloadLength);

// The text of a payload: up to its first NUL, never beyond payloadLength,
// nor beyond maxLength bytes.
size_t payloadTextLength(const MessageHeader* m, size_t maxLength);

// Message types the network server builds or handles itself.
enum MessageType : uint8_t {
    MSG_HELLO = 0,
    MSG_HELLO_REPLY = 1,
    MSG_ECHO = 2,
    MSG_TYPE_10 = 10,
    MSG_TYPE_11 = 11,
    MSG_PING = 12,
    MSG_PONG = 15,
    MSG_ECHO_REPLY = 17,
    MSG_TEXT = 24,
    MSG_TYPE_33 = 33,
    MSG_TYPE_34 = 34,
    MSG_RENAME_SERVER = 40,
    MSG_SERVER_INFO = 41,
    MSG_FORWARD_TO_CLIENT = 45,
    MSG_CUSTOM_EVENT = 47,
    MSG_ADD_REVERSE_CLIENT = 62,
    MSG_REMOVE_REVERSE_CLIENT = 63,
    MSG_GET_REVERSE_CLIENTS = 64,
    MSG_GET_REVERSE_CLIENTS_REPLY = 65,
    MSG_SET_DEVICE_PASSWORD = 66,
    MSG_SET_DEVICE_PASSWORD_REPLY = 67,
    MSG_TYPE_68 = 68,
};

}  // namespace kestrun
