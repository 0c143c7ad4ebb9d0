// Helpers that read sysfs and find or make the usbfs nodes through which the
// server opens devices and hubs. Shared by discovery, admission and hot-plug;
// they run on whichever discovery thread calls them.
//
// Paths: sysfs paths are kept in their system form ("/sys/...", or a
// hot-plug devpath "/devices/..."); every open goes through sysPath() so
// tests can run on a fixture tree. Node paths returned by findDevicePath and
// createDeviceNode are real file-system paths, ready to open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/mutex.h"

namespace kestrun {

// The hub nodes getHubDeviceNode made, removed at shutdown. Nodes made for a
// managed device itself are not listed: its record marks them. Appended on
// whichever discovery thread makes a node.
class CreatedNodes {
  public:
    CreatedNodes() = default;
    CreatedNodes(const CreatedNodes&) = delete;
    CreatedNodes& operator=(const CreatedNodes&) = delete;

    void add(std::string path) EXCLUDES(mu_);
    size_t count() const EXCLUDES(mu_);
    // Removes each node file in the order made; the list is empty afterwards.
    void removeCreatedDeviceNodes() EXCLUDES(mu_);

  private:
    mutable Mutex mu_;
    std::vector<std::string> paths_ GUARDED_BY(mu_);
};

// Names of USB devices in sysfs: 1-1.2 and usb1 pass; interfaces (1-1.2:1.0),
// names beginning with "." and full paths ending in a root hub do not.
bool isUsbDeviceName(const char* name);

// The first 1023 bytes of "/sys/<path>/<file>" ("<path>/<file>" when path
// already begins with "/sys"). Logs failures when asked to (never on QNAP).
std::optional<std::string> readSysfsFile(std::string_view path, std::string_view file,
                                         bool logErrors);

// Plain existence tests on real paths (the caller applies sysPath).
bool fileExists(const std::string& path);
bool dirExists(const std::string& path);

// The value of key in a uevent text, at most 127 characters.
std::optional<std::string> getUeventValue(std::string_view uevent, std::string_view key);

// The usbfs node named by a uevent (DEVICE, else DEVNAME). A relative name
// that exists nowhere is returned unchanged: the caller makes the node.
std::optional<std::string> findDevicePath(std::string_view uevent);

// As findDevicePath, making the node when missing; a node it made is
// remembered in nodes.
std::optional<std::string> getHubDeviceNode(CreatedNodes& nodes, std::string_view uevent);

// The usbfs node of the hub the device hangs from (made as getHubDeviceNode
// makes it). parentAddress is set once the parent is known to be a hub, even
// when its node cannot be had.
std::optional<std::string> findParentHub(CreatedNodes& nodes, std::string_view sysfsPath,
                                         uint32_t* parentAddress, std::string* parentSysfsPath);

// Makes a 0600 character node for name ("/" become "_") in the node
// directory. A file already there is used only when it is a character device
// with this major and minor; *created tells whether this call made it.
std::optional<std::string> createDeviceNode(std::string_view name, int major, int minor,
                                            bool* created);

// sysfs path as the system names it -> the directory with every link
// resolved, in system form ("/sys/devices/..."); empty when unresolvable.
std::string resolveSysfsPath(std::string_view path);

// "/sys" + path unless path already begins with "/sys": the form sysfs files
// are written through and hooks see as $DEVPATH$.
std::string sysfsForm(std::string_view path);

}  // namespace kestrun
