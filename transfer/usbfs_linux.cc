// The production Usbfs: each operation is one system call on the node.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/unique_fd.h"
#include "transfer/usbfs.h"

namespace kestrun {
namespace {

// Holds the device descriptor and an eventfd whose only use is to cut pollOut short.
class LinuxUsbfs final : public Usbfs {
  public:
    // Without a wake descriptor (eventfd refused) the reaper still sees its
    // stop flag and deadlines at its poll time-out, only later.
    explicit LinuxUsbfs(UniqueFd fd)
        : fd_(std::move(fd)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    int fd() const override { return fd_.get(); }

    int submitUrb(usbdevfs_urb* urb) override { return call(USBDEVFS_SUBMITURB, urb); }
    int reapUrbNdelay(usbdevfs_urb** urb) override { return call(USBDEVFS_REAPURBNDELAY, urb); }
    int discardUrb(usbdevfs_urb* urb) override { return call(USBDEVFS_DISCARDURB, urb); }
    // Any revents on the device entry, POLLERR and POLLHUP included, counts as ready. Reading the
    // eventfd resets its counter to zero, so several wakePoll calls before one poll end only that
    // poll.
    int pollOut(int timeoutMs) override {
        pollfd p[2] = {{fd_.get(), POLLOUT, 0}, {wake_.get(), POLLIN, 0}};
        // Without an eventfd only the first entry is passed, so p[1].revents stays 0 and the drain
        // below is skipped.
        int n = ::poll(p, wake_.get() >= 0 ? 2 : 1, timeoutMs);
        if (n < 0) return -errno;
        // When the device and the wake fire together, the wake is still consumed and the result is
        // 1.
        if (p[1].revents & POLLIN) {
            uint64_t count;
            (void)!::read(wake_.get(), &count, sizeof count);
        }
        return p[0].revents != 0 ? 1 : 0;
    }
    // Adds 1 to the eventfd counter. The descriptor is non-blocking, so a write that cannot be
    // made fails instead of blocking; its result is ignored because any non-zero counter already
    // wakes the poll.
    void wakePoll() override {
        if (wake_.get() < 0) return;
        const uint64_t one = 1;
        (void)!::write(wake_.get(), &one, sizeof one);
    }
    int control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, void* data,
                uint16_t length, unsigned timeoutMs) override {
        // Delegates to usbfsControl, so a control request is issued once and is never retried
        // after EINTR.
        return usbfsControl(fd_.get(), requestType, request, value, index, data, length, timeoutMs);
    }
    int setInterface(unsigned interface, unsigned altSetting) override {
        usbdevfs_setinterface s{interface, altSetting};
        return call(USBDEVFS_SETINTERFACE, &s);
    }
    // Passed by address because the ioctl reads the configuration value through a pointer.
    int setConfiguration(int value) override { return call(USBDEVFS_SETCONFIGURATION, &value); }
    int clearHalt(unsigned endpoint) override { return call(USBDEVFS_CLEAR_HALT, &endpoint); }
    int resetEndpoint(unsigned endpoint) override { return call(USBDEVFS_RESETEP, &endpoint); }
    int resetDevice() override { return call(USBDEVFS_RESET, nullptr); }
    int releaseInterface(unsigned interface) override {
        return call(USBDEVFS_RELEASEINTERFACE, &interface);
    }
    int disconnectClaim(unsigned interface) override {
        usbdevfs_disconnect_claim dc{};
        dc.interface = interface;
        return call(USBDEVFS_DISCONNECT_CLAIM, &dc);
    }
    // Copies at most size - 1 bytes of the driver name and NUL-terminates it, so "usbhid" with
    // size 4 gives "usb". With size 0, name is left untouched and 0 is still returned.
    int getDriver(unsigned interface, char* name, size_t size) override {
        usbdevfs_getdriver gd{};
        gd.interface = interface;
        int r = call(USBDEVFS_GETDRIVER, &gd);
        if (r < 0) return r;
        if (size > 0) {
            // Bounded by the field's size, so a name that fills the field without a NUL is still
            // measured correctly.
            size_t n = strnlen(gd.driver, sizeof gd.driver);
            if (n >= size) n = size - 1;
            memcpy(name, gd.driver, n);
            name[n] = '\0';
        }
        return 0;
    }
    int disconnectDriver(unsigned interface) override {
        usbdevfs_ioctl cmd{};
        cmd.ifno = static_cast<int>(interface);
        cmd.ioctl_code = USBDEVFS_DISCONNECT;
        return call(USBDEVFS_IOCTL, &cmd);
    }
    // caps is written only on success, so on failure the caller's value is left as it was.
    int getCapabilities(uint32_t* caps) override {
        uint32_t c = 0;
        int r = call(USBDEVFS_GET_CAPABILITIES, &c);
        if (r >= 0) *caps = c;
        return r;
    }
    int allocStreams(usbdevfs_streams* streams) override {
        return call(USBDEVFS_ALLOC_STREAMS, streams);
    }
    int freeStreams(usbdevfs_streams* streams) override {
        return call(USBDEVFS_FREE_STREAMS, streams);
    }
    void* mapBuffer(size_t length, int* error) override {
        // Maps length bytes of the node at offset 0, shared and read-write, so both the process
        // and usbfs see the same memory.
        void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(), 0);
        if (p == MAP_FAILED) {
            *error = -errno;
            return nullptr;
        }
        return p;
    }

  private:
    // Issues one ioctl and retries on EINTR for every request except submit and control. Failures
    // become -errno, and a non-negative result passes through unchanged, e.g. the stream count
    // from allocStreams.
    int call(unsigned long request, void* arg) {
        // A submission or a control request repeated after EINTR could reach
        // the device twice.
        int r;
        do {
            r = ::ioctl(fd_.get(), request, arg);
        } while (r < 0 && errno == EINTR && request != USBDEVFS_SUBMITURB &&
                 request != USBDEVFS_CONTROL);
        return r < 0 ? -errno : r;
    }

    UniqueFd fd_;
    UniqueFd wake_;
};

}  // namespace

// On failure, *error receives -errno and no object is created.
std::unique_ptr<Usbfs> openUsbfs(const char* path, int* error) {
    int fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        *error = -errno;
        return nullptr;
    }
    return adoptUsbfsFd(fd);
}

int usbfsControl(int fd, uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                 void* data, uint16_t length, unsigned timeoutMs) {
    // Zero-initialised, so any field not set below is 0.
    usbdevfs_ctrltransfer c{};
    c.bRequestType = requestType;
    c.bRequest = request;
    c.wValue = value;
    c.wIndex = index;
    c.wLength = length;
    c.timeout = timeoutMs;
    c.data = data;
    int r = ::ioctl(fd, USBDEVFS_CONTROL, &c);
    return r < 0 ? -errno : r;
}

// The new object owns fd and also tries to create its eventfd; a failure there is not reported, it
// only makes pollOut unwakeable.
std::unique_ptr<Usbfs> adoptUsbfsFd(int fd) {
    return std::make_unique<LinuxUsbfs>(UniqueFd(fd));
}

}  // namespace kestrun
