// libFuzzer target: the URB builders, on the bulk, control and isochronous
// requests a client can make, within any size limit. Every shape list must
// cover the transfer's data once, in order, each URB within the limit.
#include <linux/usbdevice_fs.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/little_endian.h"
#include "transfer/urb_builder.h"

using namespace kestrun;

namespace {

uint32_t le32(const uint8_t* p) {
    return getLe32(p);
}

// Contiguous from 0, indexes in order, only the last one marked last.
void checkCover(const std::vector<UrbShape>& shapes, uint64_t total, uint32_t limit) {
    if (shapes.empty()) abort();
    uint64_t offset = 0;
    for (size_t i = 0; i < shapes.size(); ++i) {
        const UrbShape& s = shapes[i];
        if (s.offset != offset || s.index != static_cast<int32_t>(i)) abort();
        if (s.length > limit && limit != 0) abort();
        if (s.isLast != (i + 1 == shapes.size())) abort();
        offset += s.length;
    }
    if (offset != total) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 16) return 0;
    // The limits the engine can run with: the kernel's small and large
    // ones, and anything else the input picks (at least one byte).
    uint32_t pick = le32(data);
    uint32_t limit = pick % 4 == 0   ? kDefaultUrbSizeLimit
                     : pick % 4 == 1 ? kLargeUrbSizeLimit
                                     : std::max<uint32_t>(pick >> 2, 1);
    BulkIntTransferRequest r;
    r.endpoint = data[4];
    r.flags = data[5];
    r.urbType = data[6];
    r.streamId = data[7] & 1 ? le32(data + 8) : 0;
    // A frame carries at most 50 MiB.
    r.length = le32(data + 12) % (kLargeUrbSizeLimit + 1);
    std::vector<UrbShape> shapes;
    if (r.length / limit < (1u << 16)) {
        bulkUrbShapes(r, limit, &shapes);
        checkCover(shapes, r.length, limit);
        for (const UrbShape& s : shapes) {
            if (r.streamId != 0 && s.type != USBDEVFS_URB_TYPE_BULK) abort();
            if ((s.offset != 0) != ((s.flags & USBDEVFS_URB_BULK_CONTINUATION) != 0)) abort();
        }
    }

    ControlTransferRequest c;
    c.endpoint = data[4];
    c.flags = data[5];
    c.setup.bmRequestType = data[5];
    c.setup.bRequest = data[6];
    c.setup.wValue = static_cast<uint16_t>(data[8] | (data[9] << 8));
    c.setup.wIndex = static_cast<uint16_t>(data[10] | (data[11] << 8));
    c.setup.wLength = static_cast<uint16_t>(data[12] | (data[13] << 8));
    controlUrbShapes(c, limit, &shapes);
    checkCover(shapes, c.setup.wLength, limit);
    (void)controlIoctlFor(c.setup);

    // The rest: the request's packet descriptors, 12 bytes each.
    size_t packets = (size - 16) / kIsoDescriptorSize;
    std::vector<uint8_t> descriptors(data + 16, data + 16 + packets * kIsoDescriptorSize);
    IsoTransferRequest iso;
    iso.endpoint = data[4];
    iso.packetCount = static_cast<uint16_t>(packets);
    iso.descriptors = descriptors.data();
    int overflow = 0;
    uint32_t isoLimit = pick % 4 == 0 ? kDefaultIsoUrbSizeLimit : limit;
    isoUrbShapes(iso, isoLimit, &overflow, &shapes);
    uint32_t covered = 0;
    for (size_t i = 0; i < shapes.size(); ++i) {
        const UrbShape& s = shapes[i];
        if (s.firstPacket != covered || s.packetCount > kMaxIsoPacketsPerUrb) abort();
        if (s.length > isoLimit) abort();
        uint64_t sum = 0;
        for (uint32_t k = 0; k < s.packetCount; ++k) {
            sum += le32(descriptors.data() + (s.firstPacket + k) * kIsoDescriptorSize);
        }
        if (sum != s.length) abort();
        covered += s.packetCount;
        if (s.packetCount == 0 && i + 1 != shapes.size()) abort();
    }
    if (!shapes.empty() && shapes.back().packetCount != 0 && covered != packets) abort();
    if (packets == 0 && !shapes.empty()) abort();
    return 0;
}
