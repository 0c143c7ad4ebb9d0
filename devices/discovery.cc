/*
 * Turns a USB device found in sysfs into a managed DeviceRecord and announces it. addDevice reads
 * the descriptors and speed, opens the usbfs node and the parent hub, and fills in names, hub
 * place and ids. It then copies what the announcement needs, lists the record and starts its
 * threads under the table's lock, and only after that runs onEnumeration and broadcasts.
 * enumerateDevices walks /sys/bus/usb/devices and processHotplugAdd handles one hot-plugged path;
 * both hold the manager's discovery lock and skip addresses already listed before handing the
 * uevent to processDeviceUevent.
 */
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
#include "devices/device_manager.h"
#include "devices/device_peers.h"
#include "devices/device_record.h"
#include "devices/device_settings.h"
#include "devices/device_table.h"
#include "devices/hooks.h"
#include "devices/sysfs.h"
#include "devices/usbfs_ops.h"
#include "transfer/device_transfer_state.h"

namespace kestrun {

namespace {

// Truncates to size - 1 bytes and always terminates, so size must be at least 1; for example, a
// 70-character text copied into 64 bytes keeps 63 characters.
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
    // An interrupted read is retried; an error after some bytes have arrived returns what was read
    // so far, and only an error on the first read gives -1.
    size_t total = 0;
    while (total < size) {
        ssize_t n = ::read(fd, buf + total, size - total);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (total > 0) break;
            return -1;
        }
        // End of file stops the loop; a full buffer also stops it, so a larger file is cut at
        // size.
        if (n == 0) break;
        total += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(total);
}

int openSys(const std::string& path) {
    return ::open(sysPath(path).c_str(), O_RDONLY | O_CLOEXEC);
}

}  // namespace

// Any text other than the three listed, for example "5000", maps to 3.
uint8_t speedFromText(std::string_view text) {
    if (text == "1.5") return 0;
    if (text == "12") return 1;
    if (text == "480") return 2;
    return 3;
}

const char* speedName(uint8_t speed) {
    static const char* const kNames[] = {"Low", "Full", "High", "Super"};
    // Masking keeps any byte inside the four names; for example, 5 reads as "Full".
    return kNames[speed & 3];
}

// For "1-1.4" the last component has a '.', so the port is 4; for "1-2" there is none, so the
// digits after the last '-' in the whole path give 2; with neither, or with no digits, the result
// is 0.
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

namespace {

// The sysfs "descriptors" file into the record; false (logged) when it cannot
// be read.
bool readDescriptors(const std::string& dir, const std::string& path, bool qnap,
                     DeviceRecord* record) {
    // Failing to open is logged only as a warning on QNAP, but it still returns false.
    UniqueFd descriptorsFile(openSys(dir + "/descriptors"));
    if (!descriptorsFile) {
        int err = errno;
        logWithLevel(qnap ? LOG_WARNING : LOG_ERR, "Error %d opening device descriptors (%s), %s",
                     err, path.c_str(), strerror(err));
        return false;
    }
    // Whatever the file does not fill stays zero from the record's initialiser.
    ssize_t got = readAll(descriptorsFile.get(), record->descriptors, kDescriptorsSize);
    // A file with zero bytes counts as a failure and is logged with error 0.
    if (got <= 0) {
        int err = got < 0 ? errno : 0;
        logError("Error %d reading device descriptors (%s), %s", err, path.c_str(), strerror(err));
        return false;
    }
    return true;
}

// The speed code from sysfs "speed"; false (logged) when it cannot be read.
bool readSpeed(const std::string& dir, const std::string& path, uint8_t* speed) {
    UniqueFd speedFile(openSys(dir + "/speed"));
    if (!speedFile) {
        int err = errno;
        logError("Error %d opening device speed %s, %s", err, path.c_str(), strerror(err));
        return false;
    }
    char speedText[8] = {};
    // At most 7 bytes are read, so the zeroed eighth byte always terminates the text.
    if (::read(speedFile.get(), speedText, 7) <= 0) {
        logError("Error %d reading device speed at %s", errno, path.c_str());
        return false;
    }
    for (char& c : speedText) {
        if (c == '\n') c = '\0';
    }
    *speed = speedFromText(speedText);
    return true;
}

// The device's usbfs node, read-write; without it the device is not managed.
// Empty (logged) on failure.
UniqueFd openDeviceNode(UsbfsOps& usbfs, std::string_view devicePath, bool qnap) {
    // The record's devicePath holds 255 bytes, so 254 characters plus the terminator is the
    // longest path that fits.
    if (devicePath.size() > 254) {
        logError("Error %d opening device (%.*s) file descriptor, %s", ENAMETOOLONG,
                 static_cast<int>(devicePath.size()), devicePath.data(), strerror(ENAMETOOLONG));
        return UniqueFd();
    }
    std::string node(devicePath);
    // openNode reports failure as a negative errno, which is why -fd is logged.
    int fd = usbfs.openNode(node.c_str(), O_RDWR);
    if (fd < 0) {
        logWithLevel(qnap ? LOG_WARNING : LOG_ERR,
                     "Error %d opening device (%s) file descriptor, %s", -fd, node.c_str(),
                     strerror(-fd));
        return UniqueFd();
    }
    return UniqueFd(fd);
}

// The parent hub's handle, empty when it cannot be had.
UniqueFd openParentHub(UsbfsOps& usbfs, const std::optional<std::string>& parentHubNode) {
    if (!parentHubNode) return UniqueFd();
    // Opened write-only for port requests; a failure leaves the device managed, just without a
    // parent hub handle.
    int fd = usbfs.openNode(parentHubNode->c_str(), O_WRONLY);
    return UniqueFd(fd < 0 ? -1 : fd);
}

// The product file's first line; empty when it cannot be read.
void readProductText(const std::string& dir, char (&productText)[128]) {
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
}

// Manufacturer and product texts, falling back to the ids of PRODUCT
// ("vendor/product/release" in hex).
void fillNames(DeviceRecord* record, const std::string& resolved, std::string_view productValue,
               const char* productText) {
    std::string productCopy(productValue);
    // strtoul stops at the first '/', so for PRODUCT "abc/12/100" the vendor is 0xabc and the
    // product, parsed after the slash, is 0x12; without a slash the product falls back to 0.
    unsigned long fallbackVendor = strtoul(productCopy.c_str(), nullptr, 16);
    size_t slash = productCopy.find('/');
    unsigned long fallbackProduct =
        slash == std::string::npos ? 0 : strtoul(productCopy.c_str() + slash + 1, nullptr, 16);
    if (std::optional<std::string> m = readSysfsFile(resolved, "manufacturer", false)) {
        std::string text(firstLine(*m));
        // Underscores in the manufacturer file become spaces.
        for (char& c : text) {
            if (c == '_') c = ' ';
        }
        copyText(record->manufacturer, sizeof(record->manufacturer), text);
    } else {
        snprintf(record->manufacturer, sizeof(record->manufacturer), "0x%04lx",
                 fallbackVendor & 0xffff);
    }
    // An empty productText is what readProductText leaves when the product file is missing or
    // unreadable.
    if (productText[0] == '\0') {
        snprintf(record->product, sizeof(record->product), "0x%04lx", fallbackProduct & 0xffff);
    } else {
        copyText(record->product, sizeof(record->product), productText);
    }
}

// The place on the parent hub, a hub's own data, and the Container IDs.
void fillHubPlace(UsbfsOps& usbfs, DeviceRecord* record, const std::string& path,
                  const std::string& resolved, int usbfsFd, int parentFd) {
    record->port = portFromPath(path);
    // Needs the descriptors already read: isHub tests the device class byte at offset 4.
    if (record->isHub()) {
        std::optional<std::string> maxchild = readSysfsFile(resolved, "maxchild", false);
        // An unreadable maxchild gives 0 ports.
        record->portCount =
            maxchild ? static_cast<uint8_t>(atoi(std::string(firstLine(*maxchild)).c_str())) : 0;
        // bcdUSB is little-endian at bytes 2-3; a hub reporting 0x0210 or 0x0300 gets its
        // Container ID queried, while exactly 0x0200 does not.
        uint16_t bcdUsb =
            static_cast<uint16_t>(record->descriptors[2] | (record->descriptors[3] << 8));
        if (bcdUsb > 0x0200) getContainerId(usbfs, usbfsFd, record->containerId);
    }
    // The parent's Container ID is read only when the parent hub's node was opened.
    if (parentFd >= 0) getContainerId(usbfs, parentFd, record->parentContainerId);
}

// What the enumeration hook and the announcement need, copied while the
// record is still ours alone: once listed it may be unmanaged at any moment.
struct Announcement {
    // Same 64 bytes lookupNickname writes; it stays empty when no nickname matches.
    char nickname[64] = {};
    std::vector<uint8_t> message;
    std::vector<uint8_t> descriptors;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::string serial;
    std::string product;
    bool hub = false;
};

void prepareAnnouncement(DevicePeers& peers, const DeviceRecord& record, Announcement* a) {
    peers.lookupNickname(record.deviceAddress, record.idProduct, record.idVendor, record.serial,
                         a->nickname);
    DeviceSummary summary = summaryOf(record);
    DeviceInfoFields f = deviceInfoFields(summary);
    // Announced as available whatever the summary reported.
    f.state = DEVICE_AVAILABLE;
    a->message = buildDeviceInfoMessage(peers, f, nullptr);
    // The whole buffer is copied, zero-filled tail included, so the hook reads it without touching
    // the record.
    a->descriptors.assign(record.descriptors, record.descriptors + kDescriptorsSize);
    a->vendorId = record.idVendor;
    a->productId = record.idProduct;
    a->serial = record.serial;
    a->product = record.product;
    a->hub = record.isHub();
}

// Listed, then started under the list's lock: the threads wait for the lock
// and then find a complete record. A device unmanaged in between has no
// threads yet (none is joinable) and is not started at all.
DeviceRecord* listAndStart(DeviceManager& manager, std::unique_ptr<DeviceRecord> record,
                           UniqueFd usbfs, UniqueFd parent) {
    // The transfer state is built before the add so that no thread ever sees a record without it;
    // the usbfs descriptor is released into adopt, which owns it from here on.
    record->transfer = std::make_unique<DeviceTransferState>(
        record->deviceAddress, manager.usbfs().adopt(usbfs.release()), record->sysfsPath,
        &manager.table().handleOpenings());
    record->parentHubFd = std::move(parent);
    // From here the table owns the record; only the returned pointer remains, and it is used only
    // through withListed.
    DeviceRecord* listed = manager.table().add(std::move(record));
    DevicePeers& peers = manager.peers();
    // If the device was unmanaged between the add and this look-up, withListed finds nothing and
    // no thread is started.
    manager.table().withListed(listed, [&](DeviceRecord& r) { startDeviceThreads(peers, r); });
    return listed;
}

// onEnumeration (a notification: whatever it does the device stays), then
// the announcement, unless the device was unmanaged again meanwhile: its
// removal went out.
void announce(DeviceManager& manager, DeviceRecord* listed, uint32_t deviceAddress,
              const std::string& resolved, Announcement& a) {
    // The pairs point into a, which outlives the hook call below.
    HookPair pairs[] = {{"$NICKNAME$", a.nickname},
                        {"$SERIAL$", a.serial.c_str()},
                        {"$PRODUCT$", a.product.c_str()}};
    runDeviceHook(manager.peers(), "onEnumeration", a.vendorId, a.productId, nullptr,
                  resolved.c_str(), deviceAddress, a.descriptors.data(), pairs, nullptr);
    // An empty callback used only to test whether this very record is still listed.
    if (!manager.table().withListed(listed, [](const DeviceRecord&) {})) return;
    // Hubs are announced only to hub-aware clients; every other device goes to all clients.
    if (a.hub) {
        manager.peers().broadcastToHubAwareClients(std::move(a.message));
    } else {
        manager.peers().broadcastMessage(std::move(a.message));
    }
}

}  // namespace

void addDevice(DeviceManager& manager, uint32_t deviceAddress, std::string_view sysfsPathIn,
               std::string_view productValue, std::string_view serial, std::string_view devicePath,
               uint32_t parentHubAddress, const std::optional<std::string>& parentHubNode,
               bool nodeCreated) {
    std::string path(sysfsPathIn);
    // A path not under /sys is taken as relative to it, so "bus/usb/devices/1-2" becomes
    // "/sys/bus/usb/devices/1-2".
    std::string dir = path.starts_with("/sys") ? path : "/sys/" + path;
    bool qnap = onQnap();

    auto record = std::make_unique<DeviceRecord>();
    // Each early return below drops the unlisted record, so a device that fails here is simply not
    // managed.
    if (!readDescriptors(dir, path, qnap, record.get())) return;
    uint8_t speed = 0;
    if (!readSpeed(dir, path, &speed)) return;
    UniqueFd usbfs = openDeviceNode(manager.usbfs(), devicePath, qnap);
    if (!usbfs) return;
    // An empty parent handle is not an error; it only skips the parent's Container ID and port
    // requests.
    UniqueFd parent = openParentHub(manager.usbfs(), parentHubNode);

    char productText[128] = {};
    readProductText(dir, productText);
    std::string resolved = resolveSysfsPath(dir);
    fillNames(record.get(), resolved, productValue, productText);
    // Must come after readDescriptors, whose bytes decide isHub and bcdUSB.
    fillHubPlace(manager.usbfs(), record.get(), path, resolved, usbfs.get(), parent.get());

    // The ids and the rest of the record.
    const uint8_t* d = record->descriptors;
    // idVendor and idProduct are little-endian at bytes 8-9 and 10-11 of the device descriptor.
    record->idVendor = static_cast<uint16_t>(d[8] | (d[9] << 8));
    record->idProduct = static_cast<uint16_t>(d[10] | (d[11] << 8));
    copyText(record->serial, sizeof(record->serial), serial);
    record->sysfsPath = resolved;
    record->speed = speed;
    record->parentHubAddress = parentHubAddress;
    record->deviceAddress = deviceAddress;
    record->state = DEVICE_AVAILABLE;
    record->nodeCreated = nodeCreated ? 1 : 0;
    // Fits: openDeviceNode has already rejected paths longer than 254 characters.
    copyText(record->devicePath, sizeof(record->devicePath), devicePath);

    logInfo("Found %s speed device [%04x:%04x] \"%s, %s\" at address %u", speedName(speed),
            record->idVendor, record->idProduct, record->manufacturer, record->product,
            deviceAddress);

    Announcement a;
    // Copied before listing, because once listed the record may be unmanaged and freed by another
    // thread.
    prepareAnnouncement(manager.peers(), *record, &a);
    DeviceRecord* listed =
        listAndStart(manager, std::move(record), std::move(usbfs), std::move(parent));
    announce(manager, listed, deviceAddress, resolved, a);
}

void enumerateDevices(DeviceManager& manager, AdmissionLists& lists) {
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
        // Taken for each entry, so that a hot-plug add of the same device cannot interleave
        // between the listed check and the add.
        MutexLock l(&manager.discoveryLock());
        // Already managed, for example after an earlier hot-plug add.
        if (manager.table().listed(deviceAddressFromPath(path))) continue;
        std::optional<std::string> uevent = readSysfsFile(path, "uevent", true);
        if (!uevent) {
            logError("Error loading uevent for enumeration");
            continue;
        }
        // Enumeration passes false here, where processHotplugAdd passes true.
        processDeviceUevent(manager, lists, *uevent, path, false);
    }
}

void processHotplugAdd(DeviceManager& manager, AdmissionLists& lists, std::string_view devpath) {
    // The same lock as enumeration, so a device is listed at most once even when both paths see
    // it.
    MutexLock l(&manager.discoveryLock());
    if (manager.table().listed(deviceAddressFromPath(devpath))) return;
    std::optional<std::string> uevent = readSysfsFile(devpath, "uevent", true);
    // An unreadable uevent drops the hot-plug event without logging.
    if (!uevent) return;
    processDeviceUevent(manager, lists, *uevent, devpath, true);
}

}  // namespace kestrun
