// Isochronous packet descriptors between the wire and usbfs. On the wire each
// is 12 bytes {length, actual_length, status}, little-endian, with a negative
// status in the wire's errno numbers; the kernel's usbdevfs_iso_packet_desc
// holds the same three words in host order. Each packet is converted on its
// own; where host order and errno numbers are the wire's, each word is a
// plain load and store.
#pragma once

#include <linux/usbdevice_fs.h>

#include <cstddef>
#include <cstdint>

#include "core/little_endian.h"
#include "core/wire_status.h"
#include "transfer/urb_builder.h"

namespace kestrun {

static_assert(sizeof(usbdevfs_iso_packet_desc) == kIsoDescriptorSize);

// count descriptors from the wire into a URB (the client's three words, as
// the kernel takes them).
inline void isoDescriptorsFromWire(usbdevfs_iso_packet_desc* urbPackets, const uint8_t* wire,
                                   size_t count) {
    for (size_t k = 0; k < count; ++k, wire += kIsoDescriptorSize) {
        urbPackets[k].length = getLe32(wire);
        urbPackets[k].actual_length = getLe32(wire + 4);
        urbPackets[k].status = getLe32(wire + 8);
    }
}

// count packet results of a reaped URB onto the wire.
inline void isoResultsToWire(uint8_t* wire, const usbdevfs_iso_packet_desc* urbPackets,
                             size_t count) {
    for (size_t k = 0; k < count; ++k, wire += kIsoDescriptorSize) {
        putLe32(wire, urbPackets[k].length);
        putLe32(wire + 4, urbPackets[k].actual_length);
        putLe32(wire + 8,
                static_cast<uint32_t>(wireStatus(static_cast<int32_t>(urbPackets[k].status))));
    }
}

}  // namespace kestrun
