// libFuzzer target: the descriptor walks over what a device reports. Input:
// a 16-bit length, that many bytes of the sysfs "descriptors" file, then the
// device's BOS descriptor as its control endpoint answers it.
#include <netinet/in.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/log.h"
#include "devices/bind_reply.h"
#include "devices/container_id.h"
#include "devices/device_info.h"
#include "devices/usbfs_ops.h"
#include "net/message.h"

using namespace kestrun;

namespace {

// A device whose GET_DESCRIPTOR(BOS) answers the input's bytes, as many as
// the request asks for.
class BosDevice final : public UsbfsOps {
  public:
    int openNode(const char*, int) override { return -ENOENT; }
    int control(int, uint8_t, uint8_t, uint16_t, uint16_t, void* data, uint16_t length,
                uint32_t) override {
        size_t n = std::min<size_t>(length, size);
        if (n == 0) return -EPIPE;
        memcpy(data, bos, n);
        return static_cast<int>(n);
    }
    int claimPort(int, uint32_t) override { return 0; }
    int releasePort(int, uint32_t) override { return 0; }
    const uint8_t* bos = nullptr;
    size_t size = 0;
};

BosDevice gDevice;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // "Empty descriptor" lines are expected here.
    setLogFile(fopen("/dev/null", "we"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    size_t length = std::min<size_t>(static_cast<size_t>(data[0] | (data[1] << 8)), size - 2);
    // As discovery keeps it: the bytes read, zero to the end of the record's
    // buffer, and nothing past that buffer.
    std::vector<uint8_t> descriptors(kDescriptorsSize, 0);
    memcpy(descriptors.data(), data + 2, length);
    const uint8_t* bos = data + 2 + length;
    size_t bosSize = size - 2 - length;

    FirstInterface first = firstInterface(descriptors.data(), 112);
    DeviceInfoFields f;
    f.deviceAddress = 112;
    f.vendorId = static_cast<uint16_t>(descriptors[8] | (descriptors[9] << 8));
    f.productId = static_cast<uint16_t>(descriptors[10] | (descriptors[11] << 8));
    f.descriptors = descriptors.data();
    sockaddr_in6 peer{};
    peer.sin6_family = AF_INET6;
    f.holderAddress = reinterpret_cast<const sockaddr*>(&peer);
    std::vector<uint8_t> info = encodeDeviceInfo(f, "nick", false, nullptr);
    if (info.size() != kMessageHeaderSize + kDeviceInfoPayloadSize) abort();
    const uint8_t* p = info.data() + kMessageHeaderSize;
    if (p[223] != first.interfaceClass || p[224] != first.interfaceSubClass ||
        p[225] != first.interfaceProtocol) {
        abort();
    }
    std::vector<uint8_t> dump =
        buildDescriptorDumpMessage(112, 2, descriptors.data(), "SER", "Widget", BIND_OK, "SRV");
    if (memcmp(dump.data() + kMessageHeaderSize + 5, descriptors.data(), kDescriptorsSize) != 0) {
        abort();
    }

    // The BOS walk on the bytes alone, then as the device is asked for them.
    uint8_t id[16];
    uint8_t sentinel[16];
    memset(id, 0xa5, sizeof id);
    memcpy(sentinel, id, sizeof id);
    if (parseContainerId(bos, bosSize, id) == 0 && memcmp(id, sentinel, sizeof id) != 0) abort();
    gDevice.bos = bos;
    gDevice.size = bosSize;
    (void)getContainerId(gDevice, 3, id);
    return 0;
}
