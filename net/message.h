// The message block every subsystem builds and passes around.
//
// A message is one heap block: an 8-byte frame reserve, the 33-byte
// MessageHeader (net/message_types.h), then payloadLength bytes of payload. The handle that code
// passes around is the address of the header, eight bytes into the block, so
// the transmit thread can write the frame header in front of an uncompressed
// message and send both in one write. Blocks are released only through
// freeMessage.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/message_types.h"

namespace kestrun {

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

}  // namespace kestrun
