// The device manager's entries in the message dispatch table.
#pragma once

#include "net/dispatch.h"

namespace kestrun {

// Installs the handlers of types 9 (list devices), 42 (change nickname),
// 81 (bound time) and 85 (idle time).
void registerDeviceHandlers(DispatchTable& table);

}  // namespace kestrun
