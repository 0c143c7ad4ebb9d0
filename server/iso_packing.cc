/*
 * Both functions walk the request's descriptors and the reply's results packet by packet, taking
 * each slot's start as the running sum of the requested lengths before it; the unpacked reply
 * zeroes what was left unwritten, the packed one closes the gaps.
 */
#include "server/iso_packing.h"

#include <cstring>

#include "core/little_endian.h"
#include "transfer/urb_builder.h"

namespace kestrun {

namespace {

// The offset is computed in size_t, so it cannot wrap in 32 bits.
uint32_t descriptorWord(const uint8_t* descriptors, uint32_t packet, uint32_t field) {
    return getLe32(descriptors + size_t{kIsoDescriptorSize} * packet + size_t{4} * field);
}

// What the device wrote into the packet's slot: never more than the slot.
uint32_t receivedBytes(const uint8_t* descriptors, const uint8_t* results, uint32_t packet) {
    const uint32_t length = descriptorWord(descriptors, packet, 0);
    const uint32_t actual = descriptorWord(results, packet, 1);
    return actual > length ? length : actual;
}

}  // namespace

void clearUnwrittenSlots(const uint8_t* descriptors, const uint8_t* results, uint32_t packetCount,
                         uint32_t dataLength, uint8_t* data) {
    uint64_t offset = 0;
    for (uint32_t k = 0; k < packetCount; ++k) {
        const uint32_t length = descriptorWord(descriptors, k, 0);
        const uint32_t actual = receivedBytes(descriptors, results, k);
        // The clamp in receivedBytes keeps this count from going negative: slot 8 with actual 3
        // clears 5 bytes at offset 3.
        memset(data + offset + actual, 0, length - actual);
        offset += length;
    }
    // This relies on the lengths adding up to at most dataLength, which parseIsoTransfer checks.
    memset(data + offset, 0, dataLength - offset);
}

uint64_t packReceivedBytes(const uint8_t* descriptors, const uint8_t* results, uint32_t packetCount,
                           uint8_t* data) {
    uint64_t src = 0;
    uint64_t dst = 0;
    for (uint32_t k = 0; k < packetCount; ++k) {
        const uint32_t actual = receivedBytes(descriptors, results, k);
        // With slots 8 and 8 and actuals 3 and 8, the second packet moves from 8 to 3 and 11 is
        // returned; dst never passes src, so no unread byte is overwritten.
        if (dst != src && actual > 0) memmove(data + dst, data + src, actual);
        dst += actual;
        src += descriptorWord(descriptors, k, 0);
    }
    return dst;
}

}  // namespace kestrun
