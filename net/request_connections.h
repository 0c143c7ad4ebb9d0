// The connection list the network server's own request handlers work on
// (hello, echo, pong, rename, forwarding, reverse clients, passwords). The
// dispatch table's entries carry no object to run on, so registerNetworkHandlers
// records the list it is given here, on the main thread before any connection
// can dispatch; the handlers then only read it.
#pragma once

#include "net/connection_list.h"

namespace kestrun {

ConnectionList& requestConnections();

}  // namespace kestrun
