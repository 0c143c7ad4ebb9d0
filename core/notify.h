// Service-manager notification: one datagram of newline-separated assignments
// to the Unix socket that NOTIFY_SOCKET names ("@name" for the abstract
// namespace). main calls it on ReadyNAS only.
#pragma once

#include "core/log.h"

namespace kestrun {

// 1 sent, 0 NOTIFY_SOCKET not set, -22 not a usable address, -errno of the
// failing socket call. The first argument is not used.
int notifyServiceManager(int unused, const char* format, ...) KESTRUN_PRINTF(2, 3);

}  // namespace kestrun
