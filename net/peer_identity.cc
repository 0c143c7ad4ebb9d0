/*
 * Reads a fresh uuid as text from the kernel's generator and turns its hex digits into 16 bytes,
 * and names the interface whose address equals the socket's local address by walking getifaddrs.
 * Every failure is logged and leaves its output unchanged.
 */
#include "net/peer_identity.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/log.h"
#include "core/sysroot.h"

namespace kestrun {

namespace {

// The -1 for a character that is not a hex digit ends the uuid parse.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Only the address bytes are compared, not ports; a v4-mapped IPv6 local address (::ffff:a.b.c.d)
// matches an AF_INET entry by its last four bytes.
bool sameAddress(const sockaddr* local, const sockaddr* entry) {
    if (local->sa_family == AF_INET6) {
        auto* l6 = reinterpret_cast<const sockaddr_in6*>(local);
        if (IN6_IS_ADDR_V4MAPPED(&l6->sin6_addr)) {
            if (entry->sa_family != AF_INET) return false;
            auto* e4 = reinterpret_cast<const sockaddr_in*>(entry);
            return memcmp(&l6->sin6_addr.s6_addr[12], &e4->sin_addr, 4) == 0;
        }
        if (entry->sa_family != AF_INET6) return false;
        auto* e6 = reinterpret_cast<const sockaddr_in6*>(entry);
        return memcmp(&l6->sin6_addr, &e6->sin6_addr, 16) == 0;
    }
    if (local->sa_family == AF_INET && entry->sa_family == AF_INET) {
        return memcmp(&reinterpret_cast<const sockaddr_in*>(local)->sin_addr,
                      &reinterpret_cast<const sockaddr_in*>(entry)->sin_addr, 4) == 0;
    }
    return false;
}

}  // namespace

void readUuid(uint8_t uuid[16]) {
    std::string path = sysPath("/proc/sys/kernel/random/uuid");
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        logError("Error opening uuid generator");
        return;
    }
    // The text form is 36 characters, 32 hex digits and four dashes; a shorter read counts as a
    // failure.
    char text[36];
    ssize_t n = read(fd, text, sizeof text);
    close(fd);
    if (n != static_cast<ssize_t>(sizeof text)) {
        logError("Error obtaining generated uuid");
        return;
    }
    size_t out = 0;
    // Each pass takes two digits (the ++i below skips the second) and dashes are passed over; a
    // bad digit stops the loop, leaving the remaining bytes unchanged.
    for (size_t i = 0; i + 1 < sizeof text && out < 16; ++i) {
        if (text[i] == '-') continue;
        int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
        if (hi < 0 || lo < 0) break;
        uuid[out++] = static_cast<uint8_t>(hi << 4 | lo);
        ++i;
    }
}

void findInterfaceName(Transport& t, char name[256]) {
    sockaddr_storage local = {};
    socklen_t len = sizeof local;
    // getSockName reports failure as a negated errno, hence -r.
    if (int r = t.getSockName(reinterpret_cast<sockaddr*>(&local), &len); r != 0) {
        int err = -r;
        logWarning("Error %d running getsockname to find interface, %s", err, strerror(err));
        return;
    }
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        int err = errno;
        logWarning("Error %d running getifaddrs to find interface, %s", err, strerror(err));
        return;
    }
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        // Entries without an address or name are skipped.
        if (i->ifa_addr == nullptr || i->ifa_name == nullptr) continue;
        if (!sameAddress(reinterpret_cast<sockaddr*>(&local), i->ifa_addr)) continue;
        // The first match wins; snprintf keeps at most 255 characters and the NUL.
        snprintf(name, 256, "%s", i->ifa_name);
        break;
    }
    freeifaddrs(list);
}

}  // namespace kestrun
