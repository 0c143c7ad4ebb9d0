/*
 * Turns the kernel's rtnetlink IPv4 address notifications into callbacks for (interface, address)
 * pairs not seen before. The thread body subscribes a NETLINK_ROUTE socket to the IPv4 address
 * group, seeds KnownAddresses from getifaddrs, then polls, reads each datagram, parses it with
 * parseAddressMessages and filters every event through KnownAddresses::apply. Both parsers copy
 * headers with memcpy and check every length against the bytes left before reading.
 */
#include "advertise/ip_change_monitor.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "core/log.h"
#include "core/unique_fd.h"

namespace kestrun {
namespace {

constexpr size_t kAlign4(size_t n) {
    // Rounds up to a multiple of 4: 5 gives 8, 8 stays 8.
    return (n + 3) & ~size_t{3};
}
constexpr size_t kNlHeader = sizeof(nlmsghdr);    // 16
constexpr size_t kIfaHeader = sizeof(ifaddrmsg);  // 8
constexpr size_t kRtaHeader = sizeof(rtattr);     // 4

template <typename T>
T readAt(const uint8_t* p) {
    // memcpy reads from any offset of the byte buffer without needing alignment.
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void parseAddressMessage(const uint8_t* msg, size_t len, uint16_t type,
                         std::vector<AddressEvent>& out) {
    // Too short for the netlink and address headers: no event.
    if (len < kNlHeader + kIfaHeader) return;
    const auto ifa = readAt<ifaddrmsg>(msg + kNlHeader);
    if (ifa.ifa_family != AF_INET) return;
    size_t pos = kNlHeader + kIfaHeader;
    // pos never passes len, because a step is taken only when it is smaller than the bytes left,
    // so len - pos cannot wrap.
    while (len - pos >= kRtaHeader) {
        const auto rta = readAt<rtattr>(msg + pos);
        if (rta.rta_len < kRtaHeader || rta.rta_len > len - pos) return;
        // Only a 4-byte value is an IPv4 address; the first such IFA_LOCAL ends the message, so
        // each message yields at most one event.
        if (rta.rta_type == IFA_LOCAL && rta.rta_len == kRtaHeader + 4) {
            out.push_back(
                {type == RTM_NEWADDR, ifa.ifa_index, readAt<uint32_t>(msg + pos + kRtaHeader)});
            return;
        }
        size_t step = kAlign4(rta.rta_len);
        // Example: len 32, pos 24, rta_len 8 gives step 8, not less than the 8 bytes left, so this
        // was the last attribute.
        if (step >= len - pos) return;
        pos += step;
    }
}

}  // namespace

void parseAddressMessages(const uint8_t* data, size_t size, std::vector<AddressEvent>& out) {
    size_t pos = 0;
    while (size - pos >= kNlHeader) {
        const auto hdr = readAt<nlmsghdr>(data + pos);
        if (hdr.nlmsg_len < kNlHeader || hdr.nlmsg_len > size - pos) return;
        // NLMSG_DONE ends a multipart dump; nothing after it is read.
        if (hdr.nlmsg_type == NLMSG_DONE) return;
        if (hdr.nlmsg_type == RTM_NEWADDR || hdr.nlmsg_type == RTM_DELADDR)
            parseAddressMessage(data + pos, hdr.nlmsg_len, hdr.nlmsg_type, out);
        size_t step = kAlign4(hdr.nlmsg_len);
        if (step >= size - pos) return;
        pos += step;
    }
}

void KnownAddresses::seedFromSystem() {
    ifaddrs* list = nullptr;
    // On failure the set stays empty, so every address reported later counts as new.
    if (getifaddrs(&list) != 0) return;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
        // 0 means the name no longer matches an interface; such an entry is skipped.
        uint32_t index = if_nametoindex(a->ifa_name);
        if (index == 0) continue;
        sockaddr_in sin;
        std::memcpy(&sin, a->ifa_addr, sizeof sin);
        // The set keeps one entry per (index, address) pair, however often getifaddrs lists it.
        pairs_.insert({index, sin.sin_addr.s_addr});
    }
    freeifaddrs(list);
}

bool KnownAddresses::apply(const AddressEvent& event) {
    std::pair<uint32_t, uint32_t> key{event.ifIndex, event.address};
    // A removed pair is forgotten, so the same address added again reports as new.
    if (!event.added) {
        pairs_.erase(key);
        return false;
    }
    return pairs_.insert(key).second;
}

void IpChangeMonitor::ipChangeMonitorThread(const std::atomic<bool>& stop,
                                            const Callback& onNewAddress,
                                            const std::function<void()>& onListening, int stopFd) {
    UniqueFd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!sock) {
        int err = errno;
        logWarning("Could not open NETLINK_ROUTE, ip-change detection wont work, %d (%s)", err,
                   strerror(err));
        return;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // 0 lets the kernel assign this socket's port id.
    local.nl_pid = 0;
    local.nl_groups = RTMGRP_IPV4_IFADDR;
    if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        int err = errno;
        logWarning("Could not bind NETLINK_ROUTE, ip-change detection wont work, %d (%s)", err,
                   strerror(err));
        return;
    }
    // Seeded after subscribing, so no address added in between goes unseen.
    KnownAddresses known;
    known.seedFromSystem();
    if (onListening) onListening();

    std::vector<uint8_t> buffer(4096);
    std::vector<AddressEvent> events;
    while (!stop.load()) {
        pollfd pfd[2] = {{sock.get(), POLLIN, 0}, {stopFd, POLLIN, 0}};
        // With a stop descriptor the wait is unbounded; without one it lasts 1000 ms so stop is
        // tested each second.
        int r = ::poll(pfd, stopFd >= 0 ? 2 : 1, stopFd >= 0 ? -1 : 1000);
        if (r < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            logError("ipChange select error %d (%s)", err, strerror(err));
            break;
        }
        // A timeout or a readable stop descriptor alone leads back to the stop test.
        if (r == 0 || pfd[0].revents == 0) continue;
        sockaddr_nl from{};
        socklen_t fromLen = sizeof from;
        // A datagram longer than 4096 bytes arrives cut; the length checks then drop the
        // incomplete trailing message.
        ssize_t n = ::recvfrom(sock.get(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0) continue;  // EAGAIN, or ENOBUFS after an overrun: read on
        // Anyone may send to our port; only the kernel speaks for addresses.
        if (fromLen != sizeof from || from.nl_pid != 0) continue;
        events.clear();
        parseAddressMessages(buffer.data(), static_cast<size_t>(n), events);
        for (const AddressEvent& e : events) {
            // "?" stays when inet_ntop fails.
            char text[INET_ADDRSTRLEN] = "?";
            inet_ntop(AF_INET, &e.address, text, sizeof text);
            bool fresh = known.apply(e);
            // Deletions update the set but are not logged.
            if (e.added)
                logDebug("ipChange: %s on interface %u %s", text, e.ifIndex,
                         fresh ? "added" : "already known");
            if (fresh) onNewAddress(e);
        }
    }
}

}  // namespace kestrun
