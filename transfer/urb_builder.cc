/*
 * Splits a bulk, interrupt, control or isochronous request into URB shapes, each a slice of the
 * transfer's data with its usbfs type, flags, offset and index, and picks which standard control
 * requests go by ioctl instead. The bulk and control builders cut the length into pieces of at
 * most the size limit. The iso builder groups packet descriptors into batches by count and byte
 * sum. Each builder clears *shapes before filling it.
 */
#include "transfer/urb_builder.h"

#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <cstring>

#include "core/little_endian.h"

namespace kestrun {

void bulkUrbShapes(const BulkIntTransferRequest& request, uint32_t urbSizeLimit,
                   std::vector<UrbShape>* shapes) {
    shapes->clear();
    const uint8_t type = request.streamId != 0 ? USBDEVFS_URB_TYPE_BULK : request.urbType;
    const bool in = (request.endpoint & 0x80) != 0;
    const uint64_t total = request.length;
    // A limit of 0 is raised to 1 so each pass advances the offset and the loop ends.
    const uint64_t limit = std::max<uint32_t>(urbSizeLimit, 1);
    uint64_t offset = 0;
    int32_t index = 0;
    // The loop runs at least once, so a zero-length request still yields one shape of length 0,
    // marked last. Example: length 40000 and limit 16384 give lengths 16384, 16384 and 7232 at
    // offsets 0, 16384 and 32768.
    do {
        const uint64_t chunk = std::min(total - offset, limit);
        UrbShape s;
        s.type = type;
        s.endpoint = static_cast<uint8_t>(request.endpoint);
        s.offset = offset;
        s.length = static_cast<uint32_t>(chunk);
        s.streamId = request.streamId;
        s.index = index;
        s.isLast = offset + chunk == total;
        // Every URB after the first is a continuation of the same transfer.
        if (offset != 0) s.flags |= USBDEVFS_URB_BULK_CONTINUATION;
        // A short packet before the last URB must stop the queue (usbfs then
        // cancels the continuations); OUT transfers never end short.
        if (in && (!s.isLast || (request.flags & kShortNotOkFlag) != 0)) {
            s.flags |= USBDEVFS_URB_SHORT_NOT_OK;
        }
        shapes->push_back(s);
        offset += chunk;
        ++index;
    } while (offset < total);
}

void controlUrbShapes(const ControlTransferRequest& request, uint32_t urbSizeLimit,
                      std::vector<UrbShape>* shapes) {
    shapes->clear();
    const bool in = (request.setup.bmRequestType & 0x80) != 0;
    const uint64_t total = request.setup.wLength;
    const uint64_t limit = std::max<uint32_t>(urbSizeLimit, 1);
    uint64_t offset = 0;
    int32_t index = 0;
    do {
        const uint64_t chunk = std::min(total - offset, limit);
        UrbShape s;
        s.type = USBDEVFS_URB_TYPE_CONTROL;
        s.endpoint = static_cast<uint8_t>(request.endpoint);
        s.offset = offset;
        s.length = static_cast<uint32_t>(chunk);
        s.index = index;
        s.isLast = offset + chunk == total;
        // Unlike bulk, every control URB gets this flag only when the caller asks for it, and
        // flags are assigned rather than combined.
        if (in && (request.flags & kShortNotOkFlag) != 0) {
            s.flags = USBDEVFS_URB_SHORT_NOT_OK;
        }
        shapes->push_back(s);
        offset += chunk;
        ++index;
    } while (offset < total);
}

void isoUrbShapes(const IsoTransferRequest& request, uint32_t isoUrbSizeLimit, int* overflowLines,
                  std::vector<UrbShape>* shapes) {
    shapes->clear();
    *overflowLines = 0;
    const uint32_t count = request.packetCount;
    uint32_t first = 0;
    uint64_t byteOffset = 0;
    int32_t index = 0;
    while (first < count) {
        uint64_t sum = 0;
        uint32_t n = 0;
        // Example: with limit 196608 and 3072-byte packets, 64 packets fill the sum exactly and
        // the 65th breaks out, opening the next batch.
        while (first + n < count && n < kMaxIsoPacketsPerUrb) {
            const uint32_t length =
                getLe32(request.descriptors + size_t{first + n} * kIsoDescriptorSize);
            if (sum + length > isoUrbSizeLimit) break;
            sum += length;
            ++n;
        }
        UrbShape s;
        s.type = USBDEVFS_URB_TYPE_ISO;
        s.endpoint = static_cast<uint8_t>(request.endpoint);
        s.flags = USBDEVFS_URB_ISO_ASAP;
        s.offset = byteOffset;
        s.length = static_cast<uint32_t>(sum);
        s.index = index;
        s.firstPacket = first;
        s.packetCount = n;
        s.isLast = first + n == count;
        shapes->push_back(s);
        if (n == 0) break;  // this packet fits no URB: the transfer fails here
        // Counts only batches cut by the packet cap while packets remain, not those cut by the
        // byte limit.
        if (n == kMaxIsoPacketsPerUrb && first + n < count) ++*overflowLines;
        byteOffset += sum;
        first += n;
        ++index;
    }
}

// An ioctl is chosen only on an exact match of request type and request, plus wValue 0 for the
// third; all else goes by URB.
ControlIoctl controlIoctlFor(const UsbSetup& setup) {
    if (setup.bmRequestType == 0x00 && setup.bRequest == 9) return ControlIoctl::kSetConfiguration;
    if (setup.bmRequestType == 0x01 && setup.bRequest == 11) return ControlIoctl::kSetInterface;
    if (setup.bmRequestType == 0x02 && setup.bRequest == 1 && setup.wValue == 0) {
        return ControlIoctl::kClearHalt;
    }
    return ControlIoctl::kNone;
}

}  // namespace kestrun
