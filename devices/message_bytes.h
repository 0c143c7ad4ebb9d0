// Messages as byte strings: the 33-byte header (its layout and the type ids
// are in net/message_types.h) and the payload. The device manager's builders are pure functions
// to these bytes; DevicePeers turns them into message blocks to send. Words
// go in and out through the little-endian helpers (core/little_endian.h).
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/little_endian.h"
#include "net/message_types.h"

namespace kestrun {

// A zero-filled message of this type and payload length; with a request
// (its 33 header bytes), its context words and device field are copied.
inline std::vector<uint8_t> newMessage(uint8_t type, uint32_t payloadLength,
                                       const uint8_t* request) {
    std::vector<uint8_t> m(kMessageHeaderSize + payloadLength, 0);
    m[0] = type;
    if (request != nullptr) {
        memcpy(&m[kHeaderContextOffset], request + kHeaderContextOffset, 24);
    }
    putLe32(&m[kHeaderLengthOffset], payloadLength);
    return m;
}

}  // namespace kestrun
