// Storage release: before a USB disk is taken from the kernel for a client,
// every file system that the machine itself has mounted from it is
// unmounted, so that a storage appliance does not lose data when the disk
// disappears from under it. The capture calls unmountBeforeGrab first on a
// storage appliance; it runs on the DeviceManager thread and blocks it until
// the last umount ends. The Server owns the one StorageRelease.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun {

class DeviceTable;

class StorageRelease {
  public:
    // umountCommand: the program that unmounts, found on PATH ("umount" when
    // empty); tests name a fake.
    explicit StorageRelease(std::string umountCommand = "umount");
    StorageRelease(const StorageRelease&) = delete;
    StorageRelease& operator=(const StorageRelease&) = delete;

    // 0: the capture may go on (nothing mounted, not a disk, or all
    // unmounted). -1: refused (logged); whatever could not be unmounted stays
    // mounted and the device stays with its kernel driver.
    // The device is looked up in table.
    int unmountBeforeGrab(DeviceTable& table, uint32_t deviceAddress) const;

  private:
    const std::string umount_;
};

struct MountEntry {
    std::string source;  // the file-system name, "/dev/sdb1"
    std::string target;  // the mount point
};

// A mount table as the kernel writes it (/proc/self/mounts): one entry per
// line, fields split at blanks, octal escapes ("\040") decoded.
std::vector<MountEntry> parseMountTable(std::string_view text);

// True when source is the disk's node or one of its partitions' ("/dev/sda",
// "/dev/sda1"; never "/dev/sdaa1").
bool mountSourceOnDisk(std::string_view source, std::string_view disk);

// The mount points to unmount for these disks, the last mounted first (a
// file system mounted inside another goes before it).
std::vector<std::string> mountPointsOfDisks(const std::vector<MountEntry>& table,
                                            const std::vector<std::string>& disks);

// The names under /sys/block ("sdb", "sdc": one per LUN) whose devices sit
// below the device's sysfs directory.
std::vector<std::string> disksOfDevice(const std::string& sysfsPath);

}  // namespace kestrun
