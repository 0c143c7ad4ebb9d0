// Guest-side helper of the device manager's rig group: hands one device to
// the kernel's drivers through the daemon's own passDeviceToKernel, so the
// group can look at which interfaces get a driver under the real kernel.
//
//   devrig-handback SYSFS_PATH     e.g. /sys/bus/usb/devices/3-1
#include <cstdio>

#include "core/log.h"
#include "devices/device_address.h"
#include "devices/device_manager.h"
#include "devices/device_peers.h"
#include "devices/kernel_handback.h"
#include "devices/usbfs_ops.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: devrig-handback SYSFS_PATH\n");
        return 2;
    }
    kestrun::setLogFile(stderr);
    // No device is managed here: the hand-back alone, without peers.
    kestrun::NoDevicePeers peers;
    kestrun::DeviceManager manager(peers, kestrun::kernelUsbfsOps());
    kestrun::passDeviceToKernel(manager, kestrun::deviceAddressFromPath(argv[1]), argv[1]);
    kestrun::closeLog();
    return 0;
}
