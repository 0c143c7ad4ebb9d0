#include "devices/uevent_source.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "core/event_fd.h"
#include "core/unique_fd.h"

namespace kestrun {

namespace {

class NetlinkUeventSource final : public UeventSource {
  public:
    int openSocket() override {
        int fd =
            ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
        if (fd < 0) return -errno;
        fd_.reset(fd);
        // udev's sender is told apart by its credentials.
        int on = 1;
        (void)::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
        // A burst of plugs (a hub with many devices) should not overrun the
        // default buffer; without the privilege this is a no-op.
        int size = 1 << 20;
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
        return 0;
    }

    int bindGroup(uint32_t group) override {
        sockaddr_nl addr = {};
        addr.nl_family = AF_NETLINK;
        // Port id 0: the kernel picks a free one (the process id may be taken
        // by another netlink socket of this process).
        addr.nl_pid = 0;
        addr.nl_groups = group;
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return -errno;
        return 0;
    }

    int waitReadable(int timeoutMs) override {
        pollfd p[2] = {{fd_.get(), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
        // Without a wake descriptor the caller's stop is looked at once a
        // second.
        if (!wake_.valid() && (timeoutMs < 0 || timeoutMs > 1000)) timeoutMs = 1000;
        int r = ::poll(p, wake_.valid() ? 2 : 1, timeoutMs);
        if (r < 0) return -errno;
        if ((p[0].revents & POLLNVAL) != 0) return -EBADF;
        if (p[1].revents != 0) {
            wake_.clear();
            return 0;
        }
        return p[0].revents != 0 ? 1 : 0;
    }

    void wakeWait() override { wake_.signal(); }

    ssize_t receive(uint8_t* buf, size_t size, UeventSender* sender) override {
        sockaddr_nl from = {};
        iovec iov = {buf, size};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        msghdr msg = {};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof(from);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        ssize_t n = ::recvmsg(fd_.get(), &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0) return errno == EWOULDBLOCK ? -EAGAIN : -errno;
        UeventSender s;
        s.portId = from.nl_pid;
        s.groups = from.nl_groups;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
                ucred cred;
                memcpy(&cred, CMSG_DATA(c), sizeof(cred));
                s.hasCredentials = true;
                s.uid = cred.uid;
            }
        }
        *sender = s;
        // A longer datagram is cut (MSG_TRUNC): only size bytes were stored.
        return n > static_cast<ssize_t>(size) ? static_cast<ssize_t>(size) : n;
    }

  private:
    UniqueFd fd_;
    EventFd wake_;
};

}  // namespace

std::unique_ptr<UeventSource> makeNetlinkUeventSource() {
    return std::make_unique<NetlinkUeventSource>();
}

}  // namespace kestrun
