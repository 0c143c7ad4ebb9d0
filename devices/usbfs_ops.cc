/*
 * Passes each UsbfsOps call straight to the kernel: open(2) with O_CLOEXEC, control transfers
 * through usbfsControl, and the port claim and release ioctls, each giving -errno on failure.
 */
#include "devices/usbfs_ops.h"

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace kestrun {
namespace {

class KernelUsbfsOps final : public UsbfsOps {
  public:
    int openNode(const char* path, int flags) override {
        int fd = ::open(path, flags | O_CLOEXEC);
        return fd >= 0 ? fd : -errno;
    }
    int control(int fd, uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                void* data, uint16_t length, uint32_t timeoutMs) override {
        return usbfsControl(fd, requestType, request, value, index, data, length, timeoutMs);
    }
    int claimPort(int fd, uint32_t port) override {
        // Copied into an unsigned int because the ioctl reads the port number through a pointer to
        // that type.
        unsigned int p = port;
        return ::ioctl(fd, USBDEVFS_CLAIM_PORT, &p) == 0 ? 0 : -errno;
    }
    int releasePort(int fd, uint32_t port) override {
        unsigned int p = port;
        return ::ioctl(fd, USBDEVFS_RELEASE_PORT, &p) == 0 ? 0 : -errno;
    }
};

// Has no state, so this one instance serves every caller.
KernelUsbfsOps kernelOps;

}  // namespace

UsbfsOps& kernelUsbfsOps() {
    return kernelOps;
}

}  // namespace kestrun
