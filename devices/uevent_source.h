// Where the hot-plug monitor's datagrams come from: the kernel's uevent
// netlink socket in the daemon, a fake in tests. Every call comes from the
// monitor thread; results are 0/1 or -errno and nothing is logged here (the
// monitor decides what a failure means).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "devices/uevent.h"

namespace kestrun {

class UeventSource {
  public:
    virtual ~UeventSource() = default;
    // Creates the socket. 0 or -errno.
    virtual int openSocket() = 0;
    // Joins the one multicast group of the reports wanted (kUeventGroupKernel
    // or kUeventGroupUdev). 0 or -errno.
    virtual int bindGroup(uint32_t group) = 0;
    // 1 readable, 0 time-out or woken, -errno (-EINTR when a signal came in
    // between). timeoutMs -1: until readable or woken.
    virtual int waitReadable(int timeoutMs) = 0;
    // Ends a waitReadable in progress, or the next one, with 0: the stop. Any
    // thread.
    virtual void wakeWait() = 0;
    // Receives one datagram without blocking; at most size bytes of it are
    // stored. The number stored, or -EAGAIN when none is waiting, -ENOBUFS
    // when the kernel dropped datagrams because the socket's buffer was full,
    // another -errno otherwise. *sender is written on success only.
    virtual ssize_t receive(uint8_t* buf, size_t size, UeventSender* sender) = 0;
};

// The kernel's NETLINK_KOBJECT_UEVENT socket; closed when destroyed.
std::unique_ptr<UeventSource> makeNetlinkUeventSource();

}  // namespace kestrun
