// The built-in responder: avahi's embeddable mDNS/DNS-SD engine (avahi-core),
// driven by its simple poll loop on the responder thread. No avahi daemon and
// no D-Bus are involved.
#pragma once

#include <memory>

#include "advertise/mdns_responder.h"

namespace kestrun {

std::unique_ptr<MdnsResponder> makeAvahiResponder();

// Routes avahi-core's own log lines into our logger. Process-wide; called
// once before the first responder starts.
void routeAvahiLogToLogger();

}  // namespace kestrun
