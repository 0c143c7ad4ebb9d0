#include "devices/discovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/log.h"
#include "core/sysroot.h"
#include "core/unique_fd.h"
#include "devices/admission.h"
#include "devices/container_id.h"
#include "devices/device_info.h"
#include "devices/device_record.h"
#include "devices/device_settings.h"
#include "devices/hooks.h"
#include "devices/nicknames.h"
#include "devices/pending_calls.h"
#include "devices/sysfs.h"
#include "devices/usbfs_ops.h"
#include "transfer/device_transfer_state.h"

namespace kestrun {

namespace {

void copyText(char* dest, size_t size, std::string_view text) {
    size_t n = std::min(text.size(), size - 1);
    memcpy(dest, text.data(), n);
    dest[n] = '\0';
}

std::string_view firstLine(std::string_view text) {
    size_t nl = text.find('\n');
    return nl == std::string_view::npos ? text : text.substr(0, nl);
}

// The kernel hands out a sysfs attribute a page per read; read to the end.
ssize_t readAll(int fd, uint8_t* buf, size_t size) {
    size_t total = 0;
    while (total < size) {
        ssize_t n = ::read(fd, buf + total, size - total);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (total > 0) break;
            return -1;
        }
        if (n == 0) break;
        total += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(total);
}

int openSys(const std::string& path) {
    return ::open(sysPath(path).c_str(), O_RDONLY | O_CLOEXEC);
}

}  // namespace

Mutex& discoveryLock() {
    static Mutex mu;
    return mu;
}

uint8_t speedFromText(std::string_view text) {
    if (text == "1.5") return 0;
    if (text == "12") return 1;
    if (text == "480") return 2;
    return 3;
}

const char* speedName(uint8_t speed) {
    static const char* const kNames[] = {"Low", "Full", "High", "Super"};
    return kNames[speed & 3];
}

uint8_t portFromPath(std::string_view path) {
    size_t slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    size_t at;
    if ((at = last.rfind('.')) != std::string_view::npos) {
        return static_cast<uint8_t>(atoi(std::string(last.substr(at + 1)).c_str()));
    }
    if ((at = path.rfind('-')) != std::string_view::npos) {
        return static_cast<uint8_t>(atoi(std::string(path.substr(at + 1)).c_str()));
    }
    return 0;
}

void addDevice(uint32_t deviceAddress, std::string_view sysfsPathIn, std::string_view productValue,
               std::string_view serial, std::string_view devicePath, uint32_t parentHubAddress,
               const std::optional<std::string>& parentHubNode, bool nodeCreated) {
    std::string path(sysfsPathIn);
    std::string dir = path.starts_with("/sys") ? path : "/sys/" + path;
    bool qnap = onQnap();

    // Descriptors.
    UniqueFd descriptorsFile(openSys(dir + "/descriptors"));
    if (!descriptorsFile) {
        int err = errno;
        logWithLevel(qnap ? LOG_WARNING : LOG_ERR, "Error %d opening device descriptors (%s), %s",
                     err, path.c_str(), strerror(err));
        return;
    }
    auto record = std::make_unique<DeviceRecord>();
    ssize_t got = readAll(descriptorsFile.get(), record->descriptors, kDescriptorsSize);
    if (got <= 0) {
        int err = got < 0 ? errno : 0;
        logError("Error %d reading device descriptors (%s), %s", err, path.c_str(), strerror(err));
        return;
    }

    // Speed.
    UniqueFd speedFile(openSys(dir + "/speed"));
    if (!speedFile) {
        int err = errno;
        logError("Error %d opening device speed %s, %s", err, path.c_str(), strerror(err));
        return;
    }
    char speedText[8] = {};
    if (::read(speedFile.get(), speedText, 7) <= 0) {
        logError("Error %d reading device speed at %s", errno, path.c_str());
        return;
    }
    for (char& c : speedText) {
        if (c == '\n') c = '\0';
    }
    uint8_t speed = speedFromText(speedText);

    // The usbfs node; without it the device is not managed.
    if (devicePath.size() > 254) {
        logError("Error %d opening device (%.*s) file descriptor, %s", ENAMETOOLONG,
                 static_cast<int>(devicePath.size()), devicePath.data(), strerror(ENAMETOOLONG));
        return;
    }
    std::string node(devicePath);
    int fd = usbfsOps().openNode(node.c_str(), O_RDWR);
    if (fd < 0) {
        logWithLevel(qnap ? LOG_WARNING : LOG_ERR,
                     "Error %d opening device (%s) file descriptor, %s", -fd, node.c_str(),
                     strerror(-fd));
        return;
    }
    UniqueFd usbfs(fd);

    // The parent hub's handle, -1 when it cannot be had.
    int parentFd = -1;
    if (parentHubNode) {
        parentFd = usbfsOps().openNode(parentHubNode->c_str(), O_WRONLY);
        if (parentFd < 0) parentFd = -1;
    }
    UniqueFd parent(parentFd);

    // Fallback ids from PRODUCT ("vendor/product/release" in hex).
    std::string productCopy(productValue);
    unsigned long fallbackVendor = strtoul(productCopy.c_str(), nullptr, 16);
    size_t slash = productCopy.find('/');
    unsigned long fallbackProduct =
        slash == std::string::npos ? 0 : strtoul(productCopy.c_str() + slash + 1, nullptr, 16);

    // Product text.
    char productText[128] = {};
    std::string productFile = dir + "/product";
    UniqueFd productFd(openSys(productFile));
    if (!productFd) {
        int err = errno;
        logDebug("Warning, could not open device product file %s, error %d (%s)",
                 productFile.c_str(), err, strerror(err));
    } else if (::read(productFd.get(), productText, 127) <= 0) {
        int err = errno;
        logDebug("Warning, could not read read device product file %s, error %d (%s)",
                 productFile.c_str(), err, strerror(err));
    }
    if (char* nl = strchr(productText, '\n')) *nl = '\0';

    // Resolved sysfs directory.
    std::string resolved = resolveSysfsPath(dir);
    if (resolved.size() > 254) resolved.clear();

    // Manufacturer.
    if (std::optional<std::string> m = readSysfsFile(resolved, "manufacturer", false)) {
        std::string text(firstLine(*m));
        for (char& c : text) {
            if (c == '_') c = ' ';
        }
        copyText(record->manufacturer, sizeof(record->manufacturer), text);
    } else {
        snprintf(record->manufacturer, sizeof(record->manufacturer), "0x%04lx",
                 fallbackVendor & 0xffff);
    }

    // Product.
    if (productText[0] == '\0') {
        snprintf(record->product, sizeof(record->product), "0x%04lx", fallbackProduct & 0xffff);
    } else {
        copyText(record->product, sizeof(record->product), productText);
    }

    // Place on the parent hub, hub data, Container IDs.
    record->port = portFromPath(path);
    if (record->isHub()) {
        std::optional<std::string> maxchild = readSysfsFile(resolved, "maxchild", false);
        record->portCount =
            maxchild ? static_cast<uint8_t>(atoi(std::string(firstLine(*maxchild)).c_str())) : 0;
        uint16_t bcdUsb =
            static_cast<uint16_t>(record->descriptors[2] | (record->descriptors[3] << 8));
        if (bcdUsb > 0x0200) getContainerId(usbfs.get(), record->containerId);
    }
    if (parent) getContainerId(parent.get(), record->parentContainerId);

    // The rest of the record.
    const uint8_t* d = record->descriptors;
    record->idVendor = static_cast<uint16_t>(d[8] | (d[9] << 8));
    record->idProduct = static_cast<uint16_t>(d[10] | (d[11] << 8));
    copyText(record->serial, sizeof(record->serial), serial);
    copyText(record->sysfsPath, sizeof(record->sysfsPath), resolved);
    record->speed = speed;
    record->parentHubAddress = parentHubAddress;
    record->deviceAddress = deviceAddress;
    record->state = DEVICE_AVAILABLE;
    record->nodeCreated = nodeCreated ? 1 : 0;
    copyText(record->devicePath, sizeof(record->devicePath), node);

    // Announced in the log.
    logInfo("Found %s speed device [%04x:%04x] \"%s, %s\" at address %u", speedName(speed),
            record->idVendor, record->idProduct, record->manufacturer, record->product,
            deviceAddress);

    // What the hook and the announcement need, copied while the record is
    // still ours alone: once listed it may be unmanaged at any moment.
    char nickname[64] = {};
    lookupNickname(deviceAddress, record->idProduct, record->idVendor, record->serial, nickname);
    DeviceInfoFields f;
    f.deviceAddress = deviceAddress;
    f.vendorId = record->idVendor;
    f.productId = record->idProduct;
    f.state = DEVICE_AVAILABLE;
    f.manufacturer = record->manufacturer;
    f.product = record->product;
    f.serial = record->serial;
    f.descriptors = record->descriptors;
    f.port = record->port;
    f.parentHubAddress = record->parentHubAddress;
    f.parentContainerId = record->parentContainerId;
    f.containerId = record->containerId;
    f.portCount = record->portCount;
    std::vector<uint8_t> announcement = buildDeviceInfoMessage(f, nullptr);
    std::vector<uint8_t> descriptors(record->descriptors, record->descriptors + kDescriptorsSize);
    uint16_t vendorId = record->idVendor, productId = record->idProduct;
    std::string serialText = record->serial, productName = record->product;
    bool hub = record->isHub();

    // Listed, then started under the list's lock: the
    // threads wait for the lock and then find a complete record. A device
    // unmanaged in between has no threads yet (none is joinable) and is not
    // started at all.
    record->transfer = std::make_unique<DeviceTransferState>(
        deviceAddress, usbfsOps().adopt(usbfs.release()), record->sysfsPath);
    record->parentHubFd = parent.release();
    DeviceRecord* listed = record.release();
    deviceList().queuePush(listed);
    deviceList().queueApplyFirst([&](DeviceRecord* r) { return r == listed; },
                                 [](DeviceRecord* r) { startDeviceThreads(*r); });

    // onEnumeration: a notification, whatever it does the device stays.
    HookPair pairs[] = {{"$NICKNAME$", nickname},
                        {"$SERIAL$", serialText.c_str()},
                        {"$PRODUCT$", productName.c_str()}};
    runDeviceHook("onEnumeration", vendorId, productId, nullptr, resolved.c_str(), deviceAddress,
                  descriptors.data(), pairs, nullptr);

    // Not for a device already unmanaged again: its removal went out.
    bool stillListed = false;
    deviceList().queueApplyFirst([&](DeviceRecord* r) { return r == listed; },
                                 [&](DeviceRecord*) { stillListed = true; });
    if (!stillListed) return;
    if (hub) {
        devicePeers().broadcastToHubAwareClients(std::move(announcement));
    } else {
        devicePeers().broadcastMessage(std::move(announcement));
    }
}

void enumerateDevices() {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(sysPath("/sys/bus/usb/devices").c_str()),
                                            closedir);
    if (!dir) {
        int err = errno;
        logError("Failed to open /sys/bus/usb/devices, %d (%s)", err, strerror(err));
        return;
    }
    while (dirent* e = readdir(dir.get())) {
        if (!isUsbDeviceName(e->d_name)) continue;
        std::string path = std::string("/sys/bus/usb/devices/") + e->d_name;
        MutexLock l(&discoveryLock());
        if (deviceListed(deviceAddressFromPath(path))) continue;
        std::optional<std::string> uevent = readSysfsFile(path, "uevent", true);
        if (!uevent) {
            logError("Error loading uevent for enumeration");
            continue;
        }
        processDeviceUevent(*uevent, path, false);
    }
}

void processHotplugAdd(std::string_view devpath) {
    MutexLock l(&discoveryLock());
    if (deviceListed(deviceAddressFromPath(devpath))) return;
    std::optional<std::string> uevent = readSysfsFile(devpath, "uevent", true);
    if (!uevent) return;
    processDeviceUevent(*uevent, devpath, true);
}

}  // namespace kestrun
