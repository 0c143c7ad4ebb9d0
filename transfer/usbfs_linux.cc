// The production Usbfs: each operation is one system call on the node.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include "core/unique_fd.h"
#include "transfer/usbfs.h"

namespace kestrun {
namespace {

class LinuxUsbfs final : public Usbfs {
  public:
    explicit LinuxUsbfs(UniqueFd fd) : fd_(std::move(fd)) {}

    int fd() const override { return fd_.get(); }

    int submitUrb(usbdevfs_urb* urb) override { return call(USBDEVFS_SUBMITURB, urb); }
    int reapUrbNdelay(usbdevfs_urb** urb) override { return call(USBDEVFS_REAPURBNDELAY, urb); }
    int discardUrb(usbdevfs_urb* urb) override { return call(USBDEVFS_DISCARDURB, urb); }
    int pollOut(int timeoutMs) override {
        pollfd p{fd_.get(), POLLOUT, 0};
        int n = ::poll(&p, 1, timeoutMs);
        if (n < 0) return -errno;
        return n > 0 ? 1 : 0;
    }
    int setInterface(unsigned interface, unsigned altSetting) override {
        usbdevfs_setinterface s{interface, altSetting};
        return call(USBDEVFS_SETINTERFACE, &s);
    }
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
    int getDriver(unsigned interface, char* name, size_t size) override {
        usbdevfs_getdriver gd{};
        gd.interface = interface;
        int r = call(USBDEVFS_GETDRIVER, &gd);
        if (r < 0) return r;
        if (size > 0) {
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
        void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(), 0);
        if (p == MAP_FAILED) {
            *error = -errno;
            return nullptr;
        }
        return p;
    }
    void unmapBuffer(void* address, size_t length) override { ::munmap(address, length); }

  private:
    int call(unsigned long request, void* arg) {
        int r;
        do {
            r = ::ioctl(fd_.get(), request, arg);
        } while (r < 0 && errno == EINTR && request != USBDEVFS_SUBMITURB);
        return r < 0 ? -errno : r;
    }

    UniqueFd fd_;
};

}  // namespace

std::unique_ptr<Usbfs> openUsbfs(const char* path, int* error) {
    int fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        *error = -errno;
        return nullptr;
    }
    return adoptUsbfsFd(fd);
}

std::unique_ptr<Usbfs> adoptUsbfsFd(int fd) {
    return std::make_unique<LinuxUsbfs>(UniqueFd(fd));
}

}  // namespace kestrun
