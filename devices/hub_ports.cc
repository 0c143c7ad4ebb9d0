/*
 * Carries out hub-port work for managed devices. A look-up copies a device's speed, port, parent
 * hub address and a duplicate of the parent hub's handle out of the device table, and every
 * control transfer runs after that copy, on the duplicate. Switching port power records the
 * device's place the first time, so that the port can still be reached once the device has
 * vanished with its power. The switch is then repeated on a USB 3 companion hub, found by scanning
 * sysfs for another hub with the same port count, power mode and Container ID. Client requests run
 * on the port threads and check again at their turn that the connection still holds the device.
 */
#include "devices/hub_ports.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "core/log.h"
#include "core/mutex.h"
#include "core/sysroot.h"
#include "core/wire_status.h"
#include "devices/device_record.h"
#include "devices/device_table.h"
#include "devices/port_threads.h"
#include "devices/sysfs.h"
#include "devices/usbfs_ops.h"

namespace kestrun {

namespace {

// Bounds each hub control transfer made here.
constexpr unsigned kHubTimeoutMs = 2000;
constexpr uint8_t kGetStatus = 0;
constexpr uint8_t kClearFeature = 1;
constexpr uint8_t kSetFeature = 3;
// The hub-class PORT_POWER feature selector, sent as wValue with SET_FEATURE or CLEAR_FEATURE.
constexpr uint16_t kPortPower = 8;

// The transfer's result as callers see it: bytes, or -1.
int wrapperResult(int r) {
    // Any negative transfer result, such as -110, collapses to kStatusFailed; a byte count such as
    // 0 or 4 passes through.
    return r < 0 ? kStatusFailed : r;
}

UniqueFd duplicate(int fd) {
    if (fd < 0) return UniqueFd();
    // The new descriptor refers to the same open file but closes on its own, so it stays usable
    // after the record's descriptor is closed.
    return UniqueFd(fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

// The node an open descriptor was opened from; empty when unknown.
std::string nodeOfFd(int fd) {
    char link[64], target[256];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // readlink does not terminate the text, so its length is taken from n.
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return {};
    return std::string(target, static_cast<size_t>(n));
}

std::string realNode(const std::string& path) {
    char resolved[PATH_MAX];
    // When the path cannot be resolved it is compared as written.
    if (realpath(path.c_str(), resolved) == nullptr) return path;
    return resolved;
}

// A uevent text as sysfs gives it, at most 512 bytes.
std::optional<std::string> readUevent(const char* name) {
    std::string path = sysPath(std::string("/sys/bus/usb/devices/") + name + "/uevent");
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    char text[512];
    // A single read, which gets the whole text only when it fits in 512 bytes; an empty or failed
    // read gives nullopt.
    ssize_t n = ::read(fd.get(), text, sizeof text);
    if (n <= 0) return std::nullopt;
    return std::string(text, static_cast<size_t>(n));
}

}  // namespace

// What a hub request needs from the device's record.
struct HubPorts::DevicePlace {
    // Stays false when no record has this address, which callers report as no device.
    bool listed = false;
    uint8_t speed = 0;
    uint8_t port = 0;
    uint32_t hubAddress = 0;
    UniqueFd hub;  // a duplicate of the record's parent hub handle
};

HubPorts::DevicePlace HubPorts::placeOf(uint32_t address) {
    DevicePlace p;
    table_.withRecord(address, [&](const DeviceRecord& d) {
        p.listed = true;
        p.speed = d.speed;
        p.port = d.port;
        p.hubAddress = d.parentHubAddress;
        // Duplicated while the table's lock is held, so the record cannot close its descriptor
        // between the look-up and the copy.
        p.hub = duplicate(d.parentHubFd.get());
    });
    return p;
}

std::optional<PortPowerEntry> HubPorts::entryOf(uint32_t address) {
    MutexLock l(&placesMu_);
    for (const PortPowerEntry& e : places_) {
        if (e.deviceAddress == address) return e;
    }
    return std::nullopt;
}

void HubPorts::rememberPlace(uint32_t address, uint32_t hubAddress, uint8_t port,
                             const std::string& node) {
    MutexLock l(&placesMu_);
    for (const PortPowerEntry& e : places_) {
        // The first place recorded for an address is kept; later switches never overwrite it.
        if (e.deviceAddress == address) return;
    }
    PortPowerEntry& e = places_.emplace_back();
    e.deviceAddress = address;
    e.hubAddress = hubAddress;
    e.port = port;
    // A longer node path is cut to fit the 256-byte field, and the result is always terminated.
    snprintf(e.hubNode, sizeof e.hubNode, "%s", node.c_str());
}

void HubPorts::clearPortPowerList() {
    MutexLock l(&placesMu_);
    places_.clear();
}

size_t HubPorts::portPowerEntries() {
    MutexLock l(&placesMu_);
    return places_.size();
}

// A managed hub's node, from its record.
std::string HubPorts::managedHubNode(uint32_t hubAddress) {
    std::string node;
    // Stays empty when the hub has no record, and openHubNode treats the empty node as no hub.
    table_.withRecord(hubAddress, [&](const DeviceRecord& d) { node = d.devicePath; });
    return node;
}

ControlRequest HubPorts::controlOnHub(int fd) {
    // Only the raw descriptor is captured, so the caller must keep it open for as long as the
    // request is used.
    return [this, fd](uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                      void* data, uint16_t length, unsigned timeoutMs) {
        return usbfs_.control(fd, requestType, request, value, index, data, length, timeoutMs);
    };
}

UniqueFd HubPorts::openHubNode(const std::string& node) {
    if (node.empty()) return UniqueFd();
    // Any failure to open gives an empty handle.
    int fd = usbfs_.openNode(node.c_str(), O_WRONLY);
    return UniqueFd(fd < 0 ? -1 : fd);
}

// Claims (or releases) the device's port on its parent hub's handle: the
// claim lives as long as that handle, which the duplicate shares. Any client
// may ask, as often as it sends: its warnings are limited.
void HubPorts::claimOrRelease(uint16_t connectionId, uint32_t address, bool claim) {
    DevicePlace p = placeOf(address);
    // An address with no record is warned about under the connection's limit.
    if (!p.listed) {
        if (claim) {
            logRepeatedWarning(connectionId,
                               "Warning, error %d dynamically CLAIMing port for device %u, %s",
                               ENODEV, address, strerror(ENODEV));
        } else {
            logRepeatedWarning(connectionId,
                               "Warning, error %d dynamically RELEASEing port for device %u, %s",
                               ENODEV, address, strerror(ENODEV));
        }
        return;
    }
    // A device that is listed but has no parent hub handle is skipped without a word.
    if (!p.hub) return;
    int port = p.port;
    if (claim) {
        int r = usbfs_.claimPort(p.hub.get(), p.port);
        if (r < 0) {
            logRepeatedWarning(connectionId,
                               "Warning, error %d dynamically CLAIMing port %d for device %u, %s",
                               -r, port, address, strerror(-r));
        } else {
            logInfo("Dynamically CLAIMed port %d for device %u", port, address);
        }
    } else {
        int r = usbfs_.releasePort(p.hub.get(), p.port);
        if (r < 0) {
            logRepeatedWarning(connectionId,
                               "Warning, error %d dynamically RELEASEing port %d for device %u, %s",
                               -r, port, address, strerror(-r));
        } else {
            logInfo("Dynamically RELEASEd port %d for device %u", port, address);
        }
    }
}

uint16_t portStatusFromSpeed(uint8_t speed) {
    // Speed 0 gives 0x0303, speed 2 gives 0x0503, and any other value gives 0x0103.
    if (speed == 0) return 0x0303;
    if (speed == 2) return 0x0503;
    return 0x0103;
}

int32_t HubPorts::getPortStatus(uint32_t address, uint16_t* portStatus) {
    *portStatus = 0;
    DevicePlace p = placeOf(address);
    if (!p.listed) return kStatusNoDevice;
    if (!p.hub) {
        // No hub to ask: what a port with this device on it would say.
        DevicePlace again = placeOf(address);
        *portStatus = again.listed ? portStatusFromSpeed(again.speed) : 0x0503;
        return kStatusNoDevice;
    }
    uint8_t status[4] = {};
    // GET_STATUS sent as a class request to the port named in wIndex, which returns four bytes.
    int r = usbfs_.control(p.hub.get(), 0xa3, kGetStatus, 0, p.port, status, sizeof status,
                           kHubTimeoutMs);
    if (r < 0) return kStatusFailed;
    // wPortStatus; wPortChange is not reported.
    *portStatus = static_cast<uint16_t>(status[0] | (status[1] << 8));
    return r;
}

int readHubInfo(const ControlRequest& control, uint8_t* portCount, uint8_t* mode) {
    uint8_t device[18] = {};
    // The standard device descriptor; anything short of 18 bytes gives up with nothing written.
    if (control(0x80, 6, 0x0100, 0, device, sizeof device, kHubTimeoutMs) != 18) return 0;
    uint16_t bcdUsb = static_cast<uint16_t>(device[2] | (device[3] << 8));
    // A bcdUSB below 3.0, such as 0x0210, asks for the USB 2 hub descriptor type 0x29; 0x0300 and
    // above ask for the SuperSpeed type 0x2a.
    uint16_t type = bcdUsb < 0x0300 ? 0x2900 : 0x2a00;
    uint8_t hub[15] = {};
    int n = control(0xa0, 6, type, 0, hub, sizeof hub, kHubTimeoutMs);
    // bNbrPorts and wHubCharacteristics must have arrived.
    if (n < 5) return 0;
    *portCount = hub[2];
    *mode = static_cast<uint8_t>(hub[3] & 3);
    return 1;
}

int HubPorts::findCompanionHubOf(const std::string& ownNode, uint8_t portCount, uint8_t mode,
                                 const uint8_t containerId[16], UniqueFd* companion) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(sysPath("/sys/bus/usb/devices").c_str()),
                                            closedir);
    if (!dir) return 0;
    std::string own = realNode(ownNode);
    while (dirent* e = readdir(dir.get())) {
        // Skips the dot entries.
        if (e->d_name[0] == '.') continue;
        std::optional<std::string> uevent = readUevent(e->d_name);
        if (!uevent) continue;
        std::optional<std::string> devtype = getUeventValue(*uevent, "DEVTYPE");
        std::optional<std::string> type = getUeventValue(*uevent, "TYPE");
        std::optional<std::string> devname = getUeventValue(*uevent, "DEVNAME");
        // Only USB devices of the hub class (TYPE starting "9/") that have a device node are
        // candidates.
        if (!devtype || *devtype != "usb_device" || !type || !type->starts_with("9/") || !devname) {
            continue;
        }
        std::string node = sysPath("/dev/" + *devname);
        // Resolved paths are compared, so the hub itself is skipped even when it is reached
        // through a link.
        if (realNode(node) == own) continue;
        int fd = usbfs_.openNode(node.c_str(), O_RDWR);
        if (fd < 0) continue;
        UniqueFd candidate(fd);
        uint8_t count = 0, candidateMode = 0;
        uint8_t id[16] = {};
        ControlRequest control = controlOnHub(candidate.get());
        // All four must match, and the first match is returned; a candidate that does not match is
        // closed when the loop moves on.
        if (readHubInfo(control, &count, &candidateMode) && count == portCount &&
            candidateMode == mode && getContainerId(control, id) &&
            memcmp(id, containerId, 16) == 0) {
            *companion = std::move(candidate);
            return 1;
        }
    }
    return 0;
}

int HubPorts::findCompanionHub(int hubFd, const uint8_t containerId[16], UniqueFd* companion) {
    // Without the node of its own descriptor, the hub could not be told apart from its companion,
    // so none is sought.
    std::string own = nodeOfFd(hubFd);
    if (own.empty()) return 0;
    uint8_t count = 0, mode = 0;
    if (!readHubInfo(controlOnHub(hubFd), &count, &mode)) return 0;
    return findCompanionHubOf(own, count, mode, containerId, companion);
}

int HubPorts::switchHubPortPower(uint32_t address, bool on) {
    DevicePlace p = placeOf(address);
    uint32_t hubAddress;
    uint8_t port;
    std::string recordedNode;
    if (p.listed && p.hubAddress != 0) {
        // A device sitting on a parent hub but with no port number cannot be switched.
        if (p.port == 0) return kStatusNoDevice;
        hubAddress = p.hubAddress;
        port = p.port;
        // Recorded on every switch, but only the first call per address is stored; the node comes
        // from the duplicate's link.
        rememberPlace(address, hubAddress, port, p.hub ? nodeOfFd(p.hub.get()) : std::string());
    } else {
        // Gone with the power, perhaps: where it was.
        std::optional<PortPowerEntry> e = entryOf(address);
        // Not listed, or listed with no parent hub address: only a remembered place with a hub and
        // a port will do.
        if (!e || e->hubAddress == 0 || e->port == 0) return kStatusNoDevice;
        hubAddress = e->hubAddress;
        port = e->port;
        recordedNode = e->hubNode;
    }

    // The device's own parent handle; else the hub's, managed or recorded.
    UniqueFd hub = std::move(p.hub);
    // When the record gave no handle, the hub's own record is tried next, then the node recorded
    // with the place.
    if (!hub) hub = openHubNode(managedHubNode(hubAddress));
    if (!hub) hub = openHubNode(recordedNode);

    uint8_t request = on ? kSetFeature : kClearFeature;
    int r = kStatusFailed;
    if (hub) {
        // SET_FEATURE or CLEAR_FEATURE of PORT_POWER, sent as a class request to the port, which
        // is given in wIndex.
        r = wrapperResult(
            usbfs_.control(hub.get(), 0x23, request, kPortPower, port, nullptr, 0, kHubTimeoutMs));
        // The two halves of a USB 3 hub switch one port's power together.
        uint8_t id[16] = {};
        UniqueFd companion;
        // Only a hub that reports a Container ID is paired with a companion, and the same port
        // number is switched there.
        if (getContainerId(controlOnHub(hub.get()), id) &&
            findCompanionHub(hub.get(), id, &companion)) {
            r = wrapperResult(usbfs_.control(companion.get(), 0x23, request, kPortPower, port,
                                             nullptr, 0, kHubTimeoutMs));
        }
    }
    if (r == 0) return 0;
    // Every nonzero result is logged before it is returned.
    logInfo("switchHubPortPower failed %d", r);
    return r;
}

bool isPortPowerRequest(uint8_t requestType, uint8_t request, uint16_t value) {
    // Matches only a class request to a port whose feature is PORT_POWER; other hub features do
    // not qualify.
    return requestType == 0x23 && (request == kClearFeature || request == kSetFeature) &&
           value == kPortPower;
}

bool HubPorts::repeatOnCompanionHub(uint32_t hubAddress, Usbfs& hub, uint8_t requestType,
                                    uint8_t request, uint16_t value, uint16_t index, void* data,
                                    uint16_t length, unsigned timeoutMs, int* result) {
    ControlRequest control = controlOn(hub);
    uint8_t id[16] = {};
    if (!getContainerId(control, id)) return false;
    std::string own = managedHubNode(hubAddress);
    uint8_t count = 0, mode = 0;
    // A hub without a managed record has no node to exclude from the scan, so no companion is
    // sought.
    if (own.empty() || !readHubInfo(control, &count, &mode)) return false;
    UniqueFd companion;
    if (!findCompanionHubOf(own, count, mode, id, &companion)) return false;
    *result = usbfs_.control(companion.get(), requestType, request, value, index, data, length,
                             timeoutMs);
    return true;
}

void HubPorts::claimPort(uint16_t connectionId, uint32_t address) {
    claimOrRelease(connectionId, address, true);
}

void HubPorts::releasePort(uint16_t connectionId, uint32_t address) {
    claimOrRelease(connectionId, address, false);
}

void HubPorts::startPortStatusRequest(
    uint16_t connectionId, uint32_t address,
    std::function<void(int32_t status, uint16_t portStatus)> done) {
    // One callback is shared by the work and by the refusal, since either of them may be the one
    // that answers.
    auto shared = std::make_shared<std::function<void(int32_t, uint16_t)>>(std::move(done));
    auto refused = [shared] { (*shared)(kStatusNoDevice, 0); };
    int r = threads_.submitRequest(
        connectionId,
        [this, connectionId, address, shared] {
            uint16_t portStatus = 0;
            int32_t status = kStatusNoDevice;
            // The holder check is made at the request's turn, not when it was submitted.
            if (table_.heldBy(address, connectionId)) status = getPortStatus(address, &portStatus);
            (*shared)(status, portStatus);
        },
        refused);
    // Any result other than 1 means the pool did not take the work, so the answer is given here.
    if (r != 1) refused();
}

void HubPorts::startPortPowerRequest(uint16_t connectionId, uint32_t address, bool on,
                                     std::function<void(int32_t status)> done) {
    auto shared = std::make_shared<std::function<void(int32_t)>>(std::move(done));
    auto refused = [shared] { (*shared)(kStatusNoDevice); };
    int r = threads_.submitRequest(
        connectionId,
        [this, connectionId, address, on, shared] {
            // Queued behind the sender's other requests, it may find the
            // device bound by someone else by now: that one's port stays.
            if (!table_.heldBy(address, connectionId)) {
                (*shared)(kStatusNoDevice);
                return;
            }
            (*shared)(switchHubPortPower(address, on));
        },
        refused);
    if (r != 1) refused();
}

void HubPorts::startPortPowerCycle(uint32_t address) {
    // Runs on a thread of its own rather than in the connection's share of the pool.
    int r = threads_.startThread([this, address] {
        // The results are not looked at: the device comes back, or it does not.
        (void)switchHubPortPower(address, false);
        // The delay is read when the cycle reaches its pause, so a new setting applies to cycles
        // that reach their pause after it.
        threads_.pause(std::chrono::milliseconds(cycleDelayMs_.load()));
        (void)switchHubPortPower(address, true);
    });
    // A thread that cannot be started is logged, and the port is not cycled.
    if (r != 0) logInfo("Not power cycling the port of device %u, error %d", address, -r);
}

}  // namespace kestrun
