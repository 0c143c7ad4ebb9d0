/*
 * Decides what the server does with each USB device uevent. The event is either dropped, used to
 * claim a hub's ports, handed back to the kernel's drivers, or turned into a managed device.
 * processDeviceUevent reads DEVTYPE, PRODUCT and TYPE from the uevent and checks hubs against
 * ClaimPorts and ClaimPort first. Every other device then passes the filters and the virtual-host
 * check, and an accepted one needs a parent hub and a usbfs node before addDevice. Hubs whose
 * ports are claimed keep an open usbfs handle in ClaimedHubs, whose mutex guards its list, and
 * both lists in AdmissionLists outlive each event.
 */
#include "devices/admission.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "core/property_store.h"
#include "core/sysroot.h"
#include "core/unique_fd.h"
#include "devices/device_address.h"
#include "devices/device_manager.h"
#include "devices/device_settings.h"
#include "devices/discovery.h"
#include "devices/filters.h"
#include "devices/hooks.h"
#include "devices/kernel_handback.h"
#include "devices/sysfs.h"
#include "devices/usbfs_ops.h"

namespace kestrun {

namespace {

// Only the exact text "1" counts as on; a missing property falls back to def, and "1\n" or "true"
// read as off.
bool settingIsOne(std::string_view key, const char* def = nullptr) {
    std::optional<std::string> v = getStringProperty(key, def);
    return v && *v == "1";
}

// The longest hub name kept: what a 256-byte name field holds.
constexpr size_t kMaxHubName = 255;

// usbfs.openNode returns a negative errno on failure. An empty UniqueFd means no hub node is known
// or the open failed.
UniqueFd openHub(UsbfsOps& usbfs, CreatedNodes& nodes, std::string_view uevent) {
    std::optional<std::string> node = getHubDeviceNode(nodes, uevent);
    if (!node) return UniqueFd();
    int fd = usbfs.openNode(node->c_str(), O_WRONLY);
    if (fd < 0) {
        logError("Error %d opening hub %s, %s", -fd, node->c_str(), strerror(-fd));
        return UniqueFd();
    }
    return UniqueFd(fd);
}

void claimPort(UsbfsOps& usbfs, int hubFd, unsigned port) {
    // A port that cannot be claimed is only logged, so the remaining ports are still tried.
    int r = usbfs.claimPort(hubFd, port);
    if (r < 0) logWarning("Warning, error %d claiming port %d, %s", -r, port, strerror(-r));
}

// ClaimPorts "1": every port of the hub.
void claimAllPorts(UsbfsOps& usbfs, AdmissionLists& lists, std::string_view uevent,
                   std::string_view sysfsPath, const std::string& devicePath) {
    // Checked first so one hub is never opened and recorded twice.
    if (lists.claimedHubs.contains(sysfsPath)) return;
    UniqueFd hub = openHub(usbfs, lists.createdNodes, uevent);
    if (!hub) return;
    std::string path(sysfsPath);
    UniqueFd maxchild(::open(sysPath(path + "/maxchild").c_str(), O_RDONLY | O_CLOEXEC));
    if (!maxchild) {
        int err = errno;
        logError("Error %d determining ports for hub %s, %s", err, path.c_str(), strerror(err));
    } else {
        // Zeroed, with at most 15 bytes read, so the text stays NUL-terminated for strtoul.
        // strtoul stops at the newline, so "4\n" gives 4 and claims ports 1 to 4.
        char text[16] = {};
        ssize_t n = ::read(maxchild.get(), text, 15);
        if (n <= 0) {
            int err = n < 0 ? errno : 0;
            logError("Error %d reading num ports for hub %s, %s", err, path.c_str(), strerror(err));
        } else {
            // strtoul only sets errno on failure, so errno is cleared beforehand to tell a stale
            // value from a real error.
            errno = 0;
            unsigned long count = strtoul(text, nullptr, 10);
            if (errno != 0) {
                int err = errno;
                logError("Error %d parsing num ports for hub %s, %s", err, path.c_str(),
                         strerror(err));
            } else {
                logInfo("Claiming %u ports on hub %s", static_cast<unsigned>(count),
                        devicePath.c_str());
                for (unsigned port = 1; port <= count; ++port) claimPort(usbfs, hub.get(), port);
            }
        }
    }
    // The hub is recorded even when its port count could not be read. Later events for it then
    // return early, and the handle stays open until releaseClaimedHubs.
    lists.claimedHubs.add(std::move(hub), sysfsPath);
}

// ClaimPort: the ports its entries name for this hub.
void claimListedPorts(UsbfsOps& usbfs, AdmissionLists& lists, std::string_view uevent,
                      std::string_view sysfsPath, uint32_t hubAddress) {
    // Works like claimAllPorts, but claimPortsForHub picks the ports from the ClaimPort setting
    // for this hub's address only.
    if (lists.claimedHubs.contains(sysfsPath)) return;
    UniqueFd hub = openHub(usbfs, lists.createdNodes, uevent);
    if (!hub) return;
    std::optional<std::string> list = getStringProperty("ClaimPort");
    for (unsigned port : claimPortsForHub(list ? *list : "", hubAddress)) {
        logInfo("Claiming port %u on hub %.*s", port, static_cast<int>(sysfsPath.size()),
                sysfsPath.data());
        claimPort(usbfs, hub.get(), port);
    }
    lists.claimedHubs.add(std::move(hub), sysfsPath);
}

// Returns empty when the file cannot be opened or read. At most 255 bytes are read, and the text
// is cut at the first newline, or kept whole if there is none.
std::string firstLineOf(const std::string& file) {
    UniqueFd fd(::open(sysPath(file).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return {};
    char buf[256] = {};
    if (::read(fd.get(), buf, sizeof(buf) - 1) <= 0) return {};
    std::string text(buf);
    return text.substr(0, text.find('\n'));
}

// Devices of virtual host controllers (USB/IP) are not shared again.
bool onVirtualHostController(std::string_view sysfsPath) {
    std::string path(sysfsPath);
    std::string busText = firstLineOf(path + "/busnum");
    if (busText.empty()) return false;
    errno = 0;
    char* end = nullptr;
    // Unreadable or non-numeric busnum means "not virtual". The bus's root hub is looked up as a
    // sibling directory, so "/sys/bus/usb/devices/3-1" with busnum 3 reads
    // "/sys/bus/usb/devices/usb3/manufacturer".
    long bus = strtol(busText.c_str(), &end, 10);
    if (errno != 0 || end == busText.c_str()) return false;
    std::string parentDir = path.substr(0, path.rfind('/'));
    std::string manufacturer =
        firstLineOf(parentDir + "/usb" + std::to_string(bus) + "/manufacturer");
    return manufacturer.find("vhci_hcd") != std::string::npos;
}

bool excludedByFilters(std::string_view sysfsPath, uint16_t vendorId, uint16_t productId,
                       const std::string& serial) {
    // Checks run in order: ignored buses by path, ignored devices by ids and serial, then the
    // allow list. A non-empty AllowedDevices excludes every device not on it, while a missing or
    // empty one allows all.
    std::optional<std::string> buses = getStringProperty("IgnoredBuses");
    if (buses && ignoredBusesMatch(*buses, sysfsPath)) return true;
    std::optional<std::string> ignored = ignoredDevicesSetting();
    if (ignored && ignoredDevicesMatch(*ignored, vendorId, productId, serial)) return true;
    std::optional<std::string> allowed = getStringProperty("AllowedDevices");
    if (allowed && !allowed->empty() && !allowedDevicesMatch(*allowed, vendorId, productId)) {
        return true;
    }
    return false;
}

// onPassToKernel may take the hand-back's place (1) or fail (2).
void handToKernel(DeviceManager& manager, uint32_t deviceAddress, std::string_view sysfsPath,
                  uint16_t vendorId, uint16_t productId) {
    // The hook and the kernel's files want the sysfs form of a devpath.
    std::string path = sysfsForm(sysfsPath);
    int r = runDeviceHook(manager.peers(), "onPassToKernel", vendorId, productId, nullptr,
                          path.c_str(), 0, nullptr, {}, nullptr);
    if (r == kHookHandled || r == kHookFailed) return;
    // Any other hook result leads to the normal hand-back.
    passDeviceToKernel(manager, deviceAddress, path);
}

}  // namespace

bool ClaimedHubs::contains(std::string_view hubName) const {
    // Linear scan under the lock. Stored names are cut to kMaxHubName, so only names of that
    // length or shorter can match.
    MutexLock l(&mu_);
    for (const ClaimedHub& h : hubs_) {
        if (h.hubName == hubName) return true;
    }
    return false;
}

void ClaimedHubs::add(UniqueFd hub, std::string_view hubName) {
    // Built before taking the lock. Duplicates are not rejected here; callers check contains
    // first.
    ClaimedHub h{std::move(hub), std::string(hubName.substr(0, kMaxHubName))};
    MutexLock l(&mu_);
    hubs_.push_back(std::move(h));
}

size_t ClaimedHubs::count() const {
    MutexLock l(&mu_);
    return hubs_.size();
}

void ClaimedHubs::releaseClaimedHubs() {
    MutexLock l(&mu_);
    for (ClaimedHub& h : hubs_) {
        // Closing the handle releases every port claim made through it.
        h.hubFd.reset();
        logInfo("Releasing all claimed ports on hub %s", h.hubName.c_str());
    }
    hubs_.clear();
}

std::string readDeviceSerial(std::string_view sysfsPath) {
    // Enumeration paths already start with "/sys". A devpath such as "/devices/..." gets "/sys/"
    // in front, and the resulting double slash resolves like a single one.
    std::string prefix = sysfsPath.starts_with("/sys") ? "" : "/sys/";
    std::string line = firstLineOf(prefix + std::string(sysfsPath) + "/serial");
    return line.substr(0, 127);
}

void processDeviceUevent(DeviceManager& manager, AdmissionLists& lists, std::string_view uevent,
                         std::string_view sysfsPath, bool hotplugged) {
    // Only usb_device events.
    std::optional<std::string> devtype = getUeventValue(uevent, "DEVTYPE");
    // Drops interface events such as "usb_interface", since only names starting with "usb_device"
    // pass.
    if (!devtype || !devtype->starts_with("usb_device")) return;
    // The usbfs node of the device.
    std::optional<std::string> devicePath = findDevicePath(uevent);
    if (!devicePath) {
        logError(
            "Error determining the device path for %.*s. This device will be unavailable "
            "for sharing",
            static_cast<int>(sysfsPath.size()), sysfsPath.data());
        return;
    }
    // Ids and class; hubs by class 9.
    std::optional<std::string> product = getUeventValue(uevent, "PRODUCT");
    std::optional<std::string> type = getUeventValue(uevent, "TYPE");
    if (!product || !type) return;
    // The first character of TYPE is the class, so "9/0/1" marks a hub.
    bool hub = type->starts_with("9");
    uint32_t address = deviceAddressFromPath(sysfsPath);

    // Hubs whose ports are claimed are never managed.
    if (hub) {
        // ClaimPorts "1" takes precedence over ClaimPort. A hub that arrives by hot-plug with it
        // on is only logged, so it is neither claimed nor managed.
        if (settingIsOne("ClaimPorts")) {
            if (hotplugged) {
                std::optional<std::string> parent =
                    findParentHub(lists.createdNodes, sysfsPath, nullptr, nullptr);
                logDebug("Hub %.*s just plugged into claimed port for %s, this is not supported!",
                         static_cast<int>(sysfsPath.size()), sysfsPath.data(),
                         parent ? parent->c_str() : "");
                return;
            }
            claimAllPorts(manager.usbfs(), lists, uevent, sysfsPath, *devicePath);
            return;
        }
        std::optional<std::string> claimPortList = getStringProperty("ClaimPort");
        // A hub with no ClaimPort entries for its address falls through and is managed like any
        // device.
        if (claimPortList && !claimPortsForHub(*claimPortList, address).empty()) {
            claimListedPorts(manager.usbfs(), lists, uevent, sysfsPath, address);
            return;
        }
    }

    // Serial and the filters.
    std::string serial = readDeviceSerial(sysfsPath);
    // PRODUCT is hex "vendor/product/bcd", and strtoul stops at each '/'. For example,
    // "46d/c52b/1201" gives vendor 0x046d and product 0xc52b, and a missing slash gives product 0.
    uint16_t vendorId = static_cast<uint16_t>(strtoul(product->c_str(), nullptr, 16));
    size_t slash = product->find('/');
    uint16_t productId = static_cast<uint16_t>(
        slash == std::string::npos ? 0 : strtoul(product->c_str() + slash + 1, nullptr, 16));
    // The filters run only with a non-empty TYPE. The sysfs reads of the virtual-host check are
    // skipped once a device is already excluded.
    bool excluded = !type->empty() && excludedByFilters(sysfsPath, vendorId, productId, serial);
    if (!excluded) excluded = onVirtualHostController(sysfsPath);

    std::optional<std::string> autoAttach =
        getStringProperty("AutoAttachToKernel", autoAttachDefault());
    bool autoAttachOn = autoAttach && *autoAttach == "1";

    // Not taken: with autoprobe off a hot-plugged device needs the kernel
    // told, or no driver would ever take it.
    if (excluded) {
        // With autoprobe on, the kernel binds the device itself. At enumeration an excluded device
        // is left as it is.
        if (autoAttachOn || !hotplugged) return;
        handToKernel(manager, address, sysfsPath, vendorId, productId);
        return;
    }

    // A hot-plugged hub goes to the kernel's hub driver first, so the
    // devices behind it appear; it is managed as well.
    if (hub && hotplugged && !autoAttachOn) {
        handToKernel(manager, address, sysfsPath, vendorId, productId);
    }

    // The parent hub, without which the device cannot be managed.
    uint32_t parentAddress = 0;
    std::string parentSysfs;
    // Without a known parent hub the device is dropped without a log line.
    std::optional<std::string> parentNode =
        findParentHub(lists.createdNodes, sysfsPath, &parentAddress, &parentSysfs);
    if (!parentNode) return;

    // The node, created when the kernel has not made it.
    bool created = false;
    if (!fileExists(*devicePath)) {
        // The MAJOR and MINOR values are parsed with atoi. The path returned by createDeviceNode
        // replaces devicePath, and created tells addDevice whether the server made the node.
        std::optional<std::string> major = getUeventValue(uevent, "MAJOR");
        std::optional<std::string> minor = getUeventValue(uevent, "MINOR");
        std::optional<std::string> node;
        if (major && minor) {
            node =
                createDeviceNode(*devicePath, atoi(major->c_str()), atoi(minor->c_str()), &created);
        }
        if (!node) {
            logError("Error making device node at %s", devicePath->c_str());
            return;
        }
        devicePath = node;
    }

    // Managed.
    addDevice(manager, address, sysfsPath, *product, serial, *devicePath, parentAddress, parentNode,
              created);
}

}  // namespace kestrun
