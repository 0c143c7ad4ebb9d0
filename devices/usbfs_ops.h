// The few usbfs calls that discovery, admission and the hub ports make,
// behind one seam so that fixture sysfs trees can be tested without a kernel.
// The DeviceManager and the hub ports are made with the calls they use: the
// daemon's are the kernel's, tests' a fake.
#pragma once

#include <cstdint>
#include <memory>

#include "transfer/usbfs.h"

namespace kestrun {

class UsbfsOps {
  public:
    virtual ~UsbfsOps() = default;
    // open(2) of a usbfs node with O_CLOEXEC added: the fd, or -errno.
    virtual int openNode(const char* path, int flags) = 0;
    // USBDEVFS_CONTROL: bytes transferred, or -errno.
    virtual int control(int fd, uint8_t requestType, uint8_t request, uint16_t value,
                        uint16_t index, void* data, uint16_t length, uint32_t timeoutMs) = 0;
    // USBDEVFS_CLAIM_PORT: 0, or -errno.
    virtual int claimPort(int fd, uint32_t port) = 0;
    // USBDEVFS_RELEASE_PORT: 0, or -errno.
    virtual int releasePort(int fd, uint32_t port) = 0;
    // The transfer engine's handle over an open node (taking the fd).
    virtual std::unique_ptr<Usbfs> adopt(int fd) { return adoptUsbfsFd(fd); }
};

// The kernel's calls, stateless: what the daemon passes to the parts that
// take their usbfs calls by reference.
UsbfsOps& kernelUsbfsOps();

}  // namespace kestrun
