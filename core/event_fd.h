// EventFd: a descriptor that another thread makes readable, for a thread that
// waits in poll on its sockets and must also see a stop at once. Any thread
// may signal; the waiter puts fd() in its poll set and clears what it read.
//
// The kernel may refuse the descriptor (no descriptors left): valid() is then
// false, and a waiter falls back to a time-out of its own to look at its stop
// flag.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "core/unique_fd.h"

namespace kestrun {

class EventFd {
  public:
    EventFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    bool valid() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }
    // Makes fd() readable until clear.
    void signal() {
        if (!fd_) return;
        const uint64_t one = 1;
        (void)!::write(fd_.get(), &one, sizeof one);
    }
    void clear() {
        if (!fd_) return;
        uint64_t count;
        (void)!::read(fd_.get(), &count, sizeof count);
    }

  private:
    UniqueFd fd_;
};

}  // namespace kestrun
