// Start-up facts the device manager reads without a lock, beside the core's
// PlatformInfo and ServerSettings: set once by main before discovery runs.
#pragma once

#include <string>

#include "core/platform.h"

namespace kestrun {

// The -d option: where missing usbfs nodes are made. Empty: not given.
const std::string& deviceNodeDirectory();
void setDeviceNodeDirectory(std::string directory);

inline bool onQnap() { return platformInfo().platformId == PLATFORM_QNAP; }

// AutoAttachToKernel's default on this platform.
inline const char* autoAttachDefault() {
    const char* d = platformInfo().defaultAutoAttach;
    return d != nullptr ? d : "1";
}

}  // namespace kestrun
