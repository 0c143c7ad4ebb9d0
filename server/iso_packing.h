// The IN data of an isochronous reply, once its transfer completed: each
// packet's slot in the data area is as long as the packet the request asked
// for, and the device wrote the packet's actual length into the front of it.
// descriptors: the request's packet descriptors; results: the reply's packet
// results (12 bytes each: length, actual length, status).
#pragma once

#include <cstdint>

namespace kestrun {

// Unpacked (37): whatever the device did not write reaches the client as
// zeros (the reply's data area may hold a reused buffer's old contents):
// each slot beyond its packet's actual length, and the area behind the last
// slot up to dataLength. Packets that no reaped URB covered have zero
// results: their whole slot is cleared.
void clearUnwrittenSlots(const uint8_t* descriptors, const uint8_t* results, uint32_t packetCount,
                         uint32_t dataLength, uint8_t* data);

// Packed (76): each packet's received bytes moved right behind the previous
// packet's, in place (the areas may overlap). Returns the bytes kept.
uint64_t packReceivedBytes(const uint8_t* descriptors, const uint8_t* results, uint32_t packetCount,
                           uint8_t* data);

}  // namespace kestrun
