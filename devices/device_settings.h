// Start-up facts the device manager reads without a lock, from the core's
// PlatformInfo and CommandLineOptions.
#pragma once

#include <string>

#include "core/platform.h"

namespace kestrun {

// Where missing usbfs nodes are made: the -d option; empty when not given.
std::string deviceNodeDirectory();
// Tests point node creation at a scratch directory; empty: back to -d.
void setDeviceNodeDirectoryForTesting(std::string directory);

inline bool onQnap() {
    return platformInfo().platformId == PLATFORM_QNAP;
}

// AutoAttachToKernel's default on this platform.
inline const char* autoAttachDefault() {
    const char* d = platformInfo().defaultAutoAttach;
    return d != nullptr ? d : "1";
}

}  // namespace kestrun
