/*
 * Reads a device's BOS descriptor with standard USB GET_DESCRIPTOR control requests and walks its
 * device capabilities for the Container ID. It first fetches the 5-byte header for the total
 * length and capability count, then the whole descriptor. Both entry points end in the
 * ControlRequest form, so the same reading works on a plain usbfs descriptor or an engine handle.
 */
#include "devices/container_id.h"

#include <cstring>
#include <vector>

#include "devices/usbfs_ops.h"

namespace kestrun {

namespace {
constexpr uint8_t kCapContainerId = 4;
}

int parseContainerId(const uint8_t* bos, size_t len, uint8_t out[16]) {
    if (len < 5) return 0;
    size_t total = static_cast<size_t>(bos[2] | (bos[3] << 8));
    // The walk is bounded by the bytes actually received as well as by the descriptor's own total
    // length.
    if (total > len) total = len;
    size_t at = 5;
    // Each capability starts with its length, then its descriptor type, then its capability type.
    // A zero or overrunning length ends the walk, so a malformed descriptor yields 0.
    while (at + 3 <= total) {
        size_t capLength = bos[at];
        if (capLength == 0 || at + capLength > total) return 0;
        if (bos[at + 2] == kCapContainerId) {
            // The UUID sits 4 bytes into a capability of at least 20 bytes.
            if (capLength < 20) return 0;
            memcpy(out, bos + at + 4, 16);
            return 1;
        }
        at += capLength;
    }
    return 0;
}

ControlRequest controlOnFd(UsbfsOps& usbfs, int fd) {
    return [&usbfs, fd](uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                        void* data, uint16_t length, unsigned timeoutMs) {
        return usbfs.control(fd, requestType, request, value, index, data, length, timeoutMs);
    };
}

ControlRequest controlOn(Usbfs& device) {
    return [&device](uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                     void* data, uint16_t length, unsigned timeoutMs) {
        return device.control(requestType, request, value, index, data, length, timeoutMs);
    };
}

int getContainerId(UsbfsOps& usbfs, int fd, uint8_t out[16]) {
    return getContainerId(controlOnFd(usbfs, fd), out);
}

int getContainerId(const ControlRequest& control, uint8_t out[16]) {
    uint8_t header[5] = {};
    int n = control(0x80, 6, 0x0f00, 0, header, sizeof(header), 500);
    if (n < 5 || header[4] == 0) return 0;
    uint16_t total = static_cast<uint16_t>(header[2] | (header[3] << 8));
    if (total <= 5) return 0;
    std::vector<uint8_t> bos(total);
    n = control(0x80, 6, 0x0f00, 0, bos.data(), total, 500);
    if (n <= 0) return 0;
    return parseContainerId(bos.data(), static_cast<size_t>(n), out);
}

}  // namespace kestrun
