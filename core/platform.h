// Platform detection: which kind of machine the server runs on. detectPlatform
// fills PlatformInfo once, first thing in main, before any other thread exists;
// afterwards every thread reads it without a lock.
#pragma once

#include <sys/utsname.h>

#include <cstdint>

namespace kestrun {

enum PlatformId : int32_t {
    PLATFORM_GENERIC = 0,
    PLATFORM_DESKTOP = 1,
    PLATFORM_READYNAS = 2,
    PLATFORM_TERRAMASTER = 3,
    PLATFORM_SYNOLOGY = 4,
    PLATFORM_QNAP = 5,
    PLATFORM_RASPBERRY_PI = 6,
    PLATFORM_ASUSTOR = 7,
    PLATFORM_OPENWRT = 9,
    PLATFORM_NAS_PROG = 10,
};

struct PlatformInfo {
    int32_t platformId = PLATFORM_GENERIC;
    uint8_t canSwitchAutoprobe = 1;           // may switch /sys/bus/usb/drivers_autoprobe
    uint8_t isNas = 0;                        // storage appliance: release storage before capture
    const char* defaultServerName = nullptr;  // default of ServerName
    const char* defaultAutoAttach = nullptr;  // default of AutoAttachToKernel
    uint8_t hasAvahiServicesDir = 0;          // /etc/avahi/services existed at start-up
    uint8_t kernelAtLeast315 = 0;             // kernel release 3.15 or later
};

const PlatformInfo& platformInfo();
// For tests that need another platform than the one detected.
PlatformInfo& mutablePlatformInfo();

using UnameFunction = int (*)(struct utsname*);
// Fills PlatformInfo from /proc/version, uname and the marker files (all read
// through sysPath). Tests pass a fake uname.
void detectPlatform(UnameFunction unameFn = ::uname);

// "3.15", "4", "5.10.0-23-amd64": true for 3.15 and later.
bool kernelReleaseAtLeast315(const char* release);

// True when /etc/avahi/services exists and is a directory.
bool avahiServicesDirExists();

// Short name of the platform for the usage text.
const char* platformEditionName(int32_t platformId);

}  // namespace kestrun
