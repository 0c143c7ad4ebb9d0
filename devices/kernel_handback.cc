#include "devices/kernel_handback.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "core/log.h"
#include "core/sysroot.h"
#include "devices/device_manager.h"
#include "devices/device_peers.h"
#include "devices/device_record.h"
#include "devices/device_table.h"
#include "devices/sysfs.h"
#include "devices/usbfs_ops.h"
#include "transfer/device_transfer_state.h"
#include "transfer/transfer_engine.h"

namespace kestrun {

namespace {

// Writes text into a sysfs file; the kernel may refuse it only at close.
// 0, or the errno of the failure; -1 when the file cannot be opened.
int writeSysfsText(const std::string& file, std::string_view text, int* openErr) {
    int fd = ::open(sysPath(file).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        *openErr = errno;
        return -1;
    }
    ssize_t n = ::write(fd, text.data(), text.size());
    int err = n < 0 ? errno : (static_cast<size_t>(n) < text.size() ? EIO : 0);
    if (::close(fd) != 0 && err == 0) err = errno;
    return err;
}

void probe(std::string_view name) {
    int openErr = 0;
    int err = writeSysfsText("/sys/bus/usb/drivers_probe", name, &openErr);
    if (err < 0) {
        logError("Error %d opening drivers_probe, %s", openErr, strerror(openErr));
    } else if (err > 0) {
        logError("Error %d writing \"%.*s\" to drivers_probe, %s", err,
                 static_cast<int>(name.size()), name.data(), strerror(err));
    }
}

bool autoprobeOff() {
    std::optional<std::string> v = readSysfsFile("/sys/bus/usb", "drivers_autoprobe", false);
    return v && v->starts_with("0");
}

}  // namespace

void passDeviceToKernel(DeviceManager& manager, uint32_t deviceAddress,
                        std::string_view sysfsPathIn) {
    DevicePeers& peers = manager.peers();
    std::string sysfsPath = sysfsForm(sysfsPathIn);

    // Stop the reaper and close the handle of a managed device. The
    // state outlives the lock: records are freed only by unmanageDevice,
    // which never runs beside this (both run on the DeviceManager thread, or
    // on main once that thread has no work left).
    DeviceTransferState* transfer = nullptr;
    manager.table().withRecord(deviceAddress,
                               [&](DeviceRecord& d) { transfer = d.transfer.get(); });
    if (transfer != nullptr) {
        peers.stopUrbReaperThread(*transfer);
        // The engine's close ends what the file holds (URBs in flight,
        // interface claims) even when a mapping keeps it open.
        if (TransferEngine* engine = peers.transferEngine()) {
            engine->closeDeviceHandle(*transfer);
        } else {
            transfer->handle.close();
        }
        // What is still in flight, nobody will reap.
        peers.releaseHandedBackTransfers(*transfer);
    }

    // Unbind the usbfs driver, then let the kernel probe again.
    std::string busId = sysfsPath.substr(sysfsPath.rfind('/') + 1);
    int openErr = 0;
    int err = writeSysfsText(sysfsPath + "/driver/unbind", busId, &openErr);
    if (err > 0) {
        logError("Error %d writing \"%s\" to driver/unbind, %s", err, busId.c_str(), strerror(err));
    }
    probe(busId);
    // With autoprobe off the kernel probes only what it is told: the device
    // gets its driver, its interfaces would stay without one.
    if (autoprobeOff()) {
        std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(sysPath(sysfsPath).c_str()), closedir);
        std::string prefix = busId + ":";
        while (dir) {
            dirent* e = readdir(dir.get());
            if (e == nullptr) break;
            if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) probe(e->d_name);
        }
    }

    // Reopen and restart the reaper of a managed device.
    UsbfsOps& usbfs = manager.usbfs();
    manager.table().withRecord(deviceAddress, [&](DeviceRecord& d) {
        if (!d.transfer) return;
        int fd = usbfs.openNode(d.devicePath, O_RDWR);
        if (fd >= 0) d.transfer->handle.reopen(usbfs.adopt(fd));
        peers.startUrbReaperThread(d);
    });
}

}  // namespace kestrun
