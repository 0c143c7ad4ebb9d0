// Usbfs: the one seam between the transfer engine and a usbfs device node.
//
// Every call the engine (and the device operations built on it) makes on a
// device's usbfs handle goes through this interface, so that the completion
// logic can run against a scripted device in tests. Results follow the
// kernel's: 0 (or a count) on success, -errno on failure, the errno taken
// right after the system call. Implementations must allow any thread to call
// any operation at once; the kernel serialises what needs serialising.
#pragma once

#include <linux/usbdevice_fs.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kestrun {

class Usbfs {
  public:
    virtual ~Usbfs() = default;

    // The descriptor, for log lines only; never for system calls.
    virtual int fd() const = 0;

    // USBDEVFS_SUBMITURB. The URB must stay valid until it is reaped.
    [[nodiscard]] virtual int submitUrb(usbdevfs_urb* urb) = 0;
    // USBDEVFS_REAPURBNDELAY: -EAGAIN when nothing has completed.
    [[nodiscard]] virtual int reapUrbNdelay(usbdevfs_urb** urb) = 0;
    // USBDEVFS_DISCARDURB: the URB is then reaped with the unlink status.
    [[nodiscard]] virtual int discardUrb(usbdevfs_urb* urb) = 0;
    // poll(2) for POLLOUT (a reapable URB): 1 ready, 0 time-out or woken by
    // wakePoll, -errno. POLLERR/POLLHUP (device gone) count as ready: the
    // reap then tells.
    [[nodiscard]] virtual int pollOut(int timeoutMs) = 0;
    // Makes the pollOut in progress, or else the next one, return at once.
    // Any thread; several wakes before a poll count as one.
    virtual void wakePoll() = 0;

    // USBDEVFS_CONTROL: one synchronous control request with its data stage
    // (length bytes at data, in or out by bit 7 of requestType). The number
    // of bytes transferred, or -errno (-ETIMEDOUT after timeoutMs).
    [[nodiscard]] virtual int control(uint8_t requestType, uint8_t request, uint16_t value,
                                      uint16_t index, void* data, uint16_t length,
                                      unsigned timeoutMs) = 0;

    [[nodiscard]] virtual int setInterface(unsigned interface, unsigned altSetting) = 0;
    [[nodiscard]] virtual int setConfiguration(int value) = 0;
    [[nodiscard]] virtual int clearHalt(unsigned endpoint) = 0;
    [[nodiscard]] virtual int resetEndpoint(unsigned endpoint) = 0;
    [[nodiscard]] virtual int resetDevice() = 0;
    [[nodiscard]] virtual int releaseInterface(unsigned interface) = 0;
    // USBDEVFS_DISCONNECT_CLAIM {interface, flags 0, no driver name}.
    [[nodiscard]] virtual int disconnectClaim(unsigned interface) = 0;
    // USBDEVFS_GETDRIVER into name (NUL-terminated, at most size - 1 chars).
    [[nodiscard]] virtual int getDriver(unsigned interface, char* name, size_t size) = 0;
    // USBDEVFS_IOCTL {interface, USBDEVFS_DISCONNECT}: detach its driver.
    [[nodiscard]] virtual int disconnectDriver(unsigned interface) = 0;
    [[nodiscard]] virtual int getCapabilities(uint32_t* caps) = 0;
    // USBDEVFS_ALLOC_STREAMS: the number of streams allocated, or -errno.
    [[nodiscard]] virtual int allocStreams(usbdevfs_streams* streams) = 0;
    [[nodiscard]] virtual int freeStreams(usbdevfs_streams* streams) = 0;

    // mmap of a transfer buffer on the handle; NULL with *error = -errno.
    // The mapping outlives the handle: munmap gives it back.
    virtual void* mapBuffer(size_t length, int* error) = 0;
};

// Opens a usbfs node read-write (O_CLOEXEC). NULL with *error = -errno.
std::unique_ptr<Usbfs> openUsbfs(const char* path, int* error);
// Takes ownership of an already open usbfs descriptor.
std::unique_ptr<Usbfs> adoptUsbfsFd(int fd);
// USBDEVFS_CONTROL on a descriptor that no Usbfs owns yet (a node opened for
// a look at its descriptors): bytes transferred, or -errno. Never repeated
// after EINTR, so the device sees the request once.
int usbfsControl(int fd, uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                 void* data, uint16_t length, unsigned timeoutMs);

}  // namespace kestrun
