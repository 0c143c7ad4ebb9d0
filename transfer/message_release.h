// Release of messages.
//
// Every message, received or built, ends its life here: the dispatch thread
// after its handler, the transmit thread after writing, removeConnection for
// whatever is still queued, the broadcasts for the message they copied. Any
// thread may call it; the caller gives up the handle.
#pragma once

#include "net/message.h"

namespace kestrun {

// Releases the message whose handle (address of its MessageHeader) is given;
// NULL is ignored.
void freeMessage(MessageHeader* message);

}  // namespace kestrun
