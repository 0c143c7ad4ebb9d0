/*
 * Formats a message and sends it as one datagram to the Unix socket named by NOTIFY_SOCKET,
 * returning a status code and never aborting. A leading '@' becomes a NUL byte, which selects the
 * abstract namespace. The socket exists only for this call, and its UniqueFd closes it on every
 * return.
 */
#include "core/notify.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "core/unique_fd.h"

namespace kestrun {

int notifyServiceManager(int /*unused*/, const char* format, ...) {
    char message[255];
    va_list args;
    va_start(args, format);
    // vsnprintf truncates a longer message so that it fits the buffer with its NUL, which bounds
    // the datagram size.
    vsnprintf(message, sizeof message, format, args);
    va_end(args);

    const char* target = getenv("NOTIFY_SOCKET");  // NOLINT(concurrency-mt-unsafe): never set
    if (target == nullptr) return 0;
    size_t length = strlen(target);
    if (length < 2 || (target[0] != '@' && target[0] != '/')) return -EINVAL;

    UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return -errno;

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A name longer than sun_path leaves room is cut, so the zeroed addr always keeps a NUL at the
    // end.
    size_t pathLength = std::min(length, sizeof addr.sun_path - 1);
    memcpy(addr.sun_path, target, pathLength);
    if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // abstract namespace
    // The family field and the name, without a terminating NUL.
    socklen_t addrLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + pathLength);

    iovec iov{message, strlen(message)};
    msghdr msg{};
    msg.msg_name = &addr;
    msg.msg_namelen = addrLength;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (sendmsg(fd.get(), &msg, MSG_NOSIGNAL) < 0) return -errno;
    return 1;
}

}  // namespace kestrun
