// What the server works out about a new connection before it lists it: the
// uuid a client can be named by (forwarding) and the local interface the
// connection arrived on (the hello reply).
#pragma once

#include <cstdint>

#include "net/transport.h"

namespace kestrun {

// A fresh uuid from the kernel's generator; uuid is left unchanged (zero)
// when it cannot be read, which is logged.
void readUuid(uint8_t uuid[16]);
// The name of the interface whose address is the transport's local address;
// name is left unchanged when none matches or the addresses cannot be read.
void findInterfaceName(Transport& t, char name[256]);

}  // namespace kestrun
