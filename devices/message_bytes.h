// Messages as byte strings: the 33-byte header (its layout and the type ids
// are in net/message_types.h) and the payload. The device manager's builders are pure functions
// to these bytes; DevicePeers turns them into message blocks to send.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "net/message_types.h"

namespace kestrun {

inline void putLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void putLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void putLe64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t getLe16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t getLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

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
