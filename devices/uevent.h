// The kernel's uevent datagrams as the hot-plug monitor reads them: a pure
// parser from the bytes received to a HotplugEvent, and the check of who
// sent a datagram. Both run on the monitor thread and are fed by tests and
// the fuzzer as byte literals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrun {

// At most this much of a datagram is read; the rest is cut.
constexpr size_t kUeventBufferSize = 512;
// udev's monitor header: "libudev\0", then this magic in network byte order.
constexpr uint32_t kUdevMonitorMagic = 0xfeedcafe;
// The netlink multicast groups of the kernel's and of udev's reports.
constexpr uint32_t kUeventGroupKernel = 1;
constexpr uint32_t kUeventGroupUdev = 2;

// One report about a USB device, or a request to look at sysfs again after
// reports were lost (rescan set, devpath empty).
struct HotplugEvent {
    std::string devpath;  // the kernel's devpath, "/devices/...", without "/sys"
    uint8_t add = 0;      // 1 added, 0 removed
    bool rescan = false;
};

// 1 when the datagram (size bytes, no more are read) reports the add or
// removal of a USB device (*event written), 0 when it is to be dropped:
// another action, another format, an interface or other kernel object, or a
// SUBSYSTEM or DEVTYPE property naming something other than a USB device.
[[nodiscard]] int parseUeventMessage(const uint8_t* data, size_t size, bool udevMode,
                                     HotplugEvent* event);

// Who a datagram came from, as the socket reports it.
struct UeventSender {
    uint32_t portId = 0;  // 0: the kernel
    uint32_t groups = 0;  // the multicast group it was sent to; 0 unicast
    bool hasCredentials = false;
    uint32_t uid = 0;
};

// The kernel's reports come from port 0 to its group; udev's from a process
// of user root to udev's group. Anything else (another process speaking the
// protocol, a unicast) is dropped.
bool ueventSenderAccepted(bool udevMode, const UeventSender& sender);

}  // namespace kestrun
