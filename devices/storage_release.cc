/*
 * Before a USB disk is captured, unmounts every file system the machine has mounted from it.
 * unmountBeforeGrab copies the device's sysfs path and first interface from the table under its
 * lock. If that interface is mass storage, disksOfDevice finds the sdX disks below the device's
 * sysfs directory, the mount table is read and parsed, and mountPointsOfDisks picks the matching
 * mount points, newest first. Each is passed to the configured umount command, and the first
 * failure refuses the capture. The only state is the command name, fixed at construction.
 */
#include "devices/storage_release.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/log.h"
#include "core/sysroot.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "devices/device_info.h"
#include "devices/device_record.h"
#include "devices/device_table.h"
#include "devices/hooks.h"

namespace kestrun {

namespace {

// USB interface class for mass storage; a device whose first interface has another class is never
// unmounted.
constexpr uint8_t kMassStorageClass = 8;

// The kernel writes blank, tab, newline and backslash in a field as a
// backslash and three octal digits.
std::string decodeField(std::string_view field) {
    // The first digit may be at most 3, so the value fits in a byte (the highest is \377 = 255).
    // For "\040": 0*64 + 4*8 + 0 = 32, a blank.
    auto octal = [](char c, char high) { return c >= '0' && c <= high; };
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        // All three digits must be present and in range; otherwise the backslash is copied as it
        // is.
        if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1], '3') &&
            octal(field[i + 2], '7') && octal(field[i + 3], '7')) {
            out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                            (field[i + 3] - '0')));
            i += 3;
            continue;
        }
        out.push_back(field[i]);
    }
    return out;
}

// Empty when realpath fails. Callers then match nothing, because an empty string never starts with
// a non-empty prefix.
std::string canonical(const std::string& path) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) return {};
    return resolved;
}

// Reads until EOF or a read error. A file that cannot be opened gives empty text, which the caller
// takes as "no table".
std::string readWhole(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return {};
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    return text;
}

// One umount; 0 when it exited with 0, else -1 (logged).
int unmount(const std::string& umount, const std::string& mountPoint) {
    // The mount point is the value substituted for $MOUNT$, which is appended after the command.
    ShellWord word{"$MOUNT$", mountPoint};
    ShellCommand command = substituteShellWords(umount + " $MOUNT$", {&word, 1});
    int status = runShellCommand(command);
    // A negative status is a -errno from runShellCommand.
    if (status < 0) {
        int err = -status;
        logError("Error %d (%s) unmounting before grabbing, not grabbing", err, strerror(err));
        return -1;
    }
    // The command was killed by a signal: the capture is refused.
    if (WIFSIGNALED(status)) {
        int err = errno;
        logError("Error %d (%s) unhandled signal %d:%d while unmounting, not grabbing", err,
                 strerror(err), WEXITSTATUS(status), WTERMSIG(status));
        return -1;
    }
    if (!WIFEXITED(status)) {
        logError("Error %d, umount didnt exit normally, not grabbing", status);
        return -1;
    }
    if (WEXITSTATUS(status) != 0) {
        // Busy, most likely: taking the disk now would lose what is not written.
        logError("Error %d unmounting %s before grabbing, not grabbing", WEXITSTATUS(status),
                 mountPoint.c_str());
        return -1;
    }
    logInfo("Unmounted %s before grabbing", mountPoint.c_str());
    return 0;
}

}  // namespace

// Each line gives its first two fields, split at blanks or tabs; lines with fewer are skipped. For
// "/dev/sdb1 /mnt/a\040b ext4 rw 0 0" the result is {"/dev/sdb1", "/mnt/a b"}.
std::vector<MountEntry> parseMountTable(std::string_view text) {
    std::vector<MountEntry> table;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // With no newline left, the final line is still parsed and the loop then ends.
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        std::string_view fields[2];
        size_t got = 0, i = 0;
        while (got < 2 && i < line.size()) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
            size_t start = i;
            while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
            if (i > start) fields[got++] = line.substr(start, i - start);
        }
        if (got == 2) table.push_back({decodeField(fields[0]), decodeField(fields[1])});
    }
    return table;
}

// With disk "sda": "/dev/sda" leaves "" (true), "/dev/sda1" leaves "1" (true), "/dev/sdaa1" leaves
// "a1" (false). An empty disk is rejected, since it would match every /dev source.
bool mountSourceOnDisk(std::string_view source, std::string_view disk) {
    if (disk.empty() || !source.starts_with("/dev/")) return false;
    std::string_view rest = source.substr(5);
    if (!rest.starts_with(disk)) return false;
    rest.remove_prefix(disk.size());
    return rest.empty() || (rest[0] >= '0' && rest[0] <= '9');
}

std::vector<std::string> mountPointsOfDisks(const std::vector<MountEntry>& table,
                                            const std::vector<std::string>& disks) {
    std::vector<std::string> points;
    // Walked backwards: later lines were mounted later, so a file system mounted inside another is
    // unmounted before it.
    for (auto it = table.rbegin(); it != table.rend(); ++it) {
        bool ours = std::any_of(disks.begin(), disks.end(), [&](const std::string& disk) {
            return mountSourceOnDisk(it->source, disk);
        });
        if (ours) points.push_back(it->target);
    }
    return points;
}

// A trailing "/" is added so that ".../1-1.2" does not match a disk under ".../1-1.20". Only "sd"
// names are considered. The result is sorted so the order does not depend on readdir.
std::vector<std::string> disksOfDevice(const std::string& sysfsPath) {
    std::vector<std::string> disks;
    std::string device = canonical(sysPath(sysfsPath));
    if (device.empty()) return disks;
    device += "/";
    std::string blockDir = sysPath("/sys/block");
    // closedir runs on every return path.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(blockDir.c_str()), closedir);
    if (!dir) return disks;
    while (dirent* e = readdir(dir.get())) {
        if (strncmp(e->d_name, "sd", 2) != 0) continue;
        std::string disk = canonical(blockDir + "/" + e->d_name);
        if (disk.starts_with(device)) disks.emplace_back(e->d_name);
    }
    std::sort(disks.begin(), disks.end());
    return disks;
}

// An empty command falls back to "umount".
StorageRelease::StorageRelease(std::string umountCommand)
    : umount_(umountCommand.empty() ? "umount" : std::move(umountCommand)) {}

int StorageRelease::unmountBeforeGrab(DeviceTable& devices, uint32_t deviceAddress) const {
    // The record's sysfs path and first interface, copied under the lock.
    bool listed = false;
    std::string sysfsPath;
    FirstInterface first;
    // listed stays false when no record has this address.
    devices.withRecord(deviceAddress, [&](const DeviceRecord& d) {
        listed = true;
        sysfsPath = d.sysfsPath;
        first = firstInterface(d.descriptors, deviceAddress);
    });
    // A device that is not listed, or whose first interface is not mass storage, is let through
    // with 0.
    if (!listed || first.interfaceClass != kMassStorageClass) return 0;

    std::vector<std::string> disks = disksOfDevice(sysfsPath);
    if (disks.empty()) return 0;
    // The kernel's own table; a machine without /proc keeps only mtab.
    std::string table = readWhole(sysPath("/proc/self/mounts"));
    if (table.empty()) table = readWhole(sysPath("/etc/mtab"));
    // Stops at the first failed umount; the points already unmounted stay unmounted.
    for (const std::string& point : mountPointsOfDisks(parseMountTable(table), disks)) {
        if (unmount(umount_, point) != 0) return -1;
    }
    return 0;
}

}  // namespace kestrun
