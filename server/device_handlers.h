// The device manager's entries in the message dispatch table.
#pragma once

#include "net/dispatch.h"

namespace kestrun {

// Installs the handlers of types 9 (list devices), 42 (change nickname),
// 61 (ignore), 78 (ignored list), 80 (unignore), 81 (bound time), 85 (idle
// time), 87 and 88 (kernel autoprobe off and on).
void registerDeviceHandlers(DispatchTable& table);

}  // namespace kestrun
