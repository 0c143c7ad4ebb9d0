/*
 * Reads sysfs files and uevent texts, and finds or creates the device node of a device's parent
 * hub. findParentHub scans /sys/bus/usb/devices for the entry holding the device's last path
 * component, resolves it, reads its uevent, checks that TYPE begins with 9, and passes the uevent
 * to getHubDeviceNode. getHubDeviceNode uses an existing node named by DEVICE or DEVNAME, else
 * makes one with mknod from MAJOR and MINOR. Nodes made here are recorded in a mutex-guarded
 * CreatedNodes for removal later. Every filesystem path goes through sysPath.
 */
#include "devices/sysfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/log.h"
#include "core/sysroot.h"
#include "core/unique_fd.h"
#include "devices/device_address.h"
#include "devices/device_settings.h"

namespace kestrun {

namespace {

// Owner of an opened directory.
struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

// The root prefix is what sysPath puts before "/x". If sysPath("/x") gives "/tmp/r/x", the result
// is "/tmp/r"; with no root it is empty.
std::string rootPrefix() {
    std::string probe = sysPath("/x");
    return probe.substr(0, probe.size() - 2);
}

}  // namespace

// Root hubs start with "usb". Any other name's last component must start with a digit and hold no
// ':'. So "1-1.2" is accepted, but the interface "1-1.2:1.0" and dot entries are not.
bool isUsbDeviceName(const char* name) {
    if (name == nullptr || name[0] == '.') return false;
    if (strncmp(name, "usb", 3) == 0) return true;
    const char* last = strrchr(name, '/');
    last = last != nullptr ? last + 1 : name;
    return strchr(last, ':') == nullptr && last[0] >= '0' && last[0] <= '9';
}

// "devices/x" and "/devices/x" both become "/sys/devices/x"; a path already starting with "/sys"
// is kept.
std::string sysfsForm(std::string_view path) {
    if (path.starts_with("/sys")) return std::string(path);
    std::string out = "/sys";
    if (!path.starts_with("/")) out += '/';
    out += path;
    return out;
}

std::optional<std::string> readSysfsFile(std::string_view path, std::string_view file,
                                         bool logErrors) {
    // Errors are logged only when the caller asks for it and onQnap() is false.
    std::string name = path.starts_with("/sys") ? std::string(path) : "/sys/" + std::string(path);
    name += '/';
    name += file;
    bool log = logErrors && !onQnap();
    UniqueFd fd(::open(sysPath(name).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        int err = errno;
        if (log)
            logError("Error %d opening device file '%s', %s", err, name.c_str(), strerror(err));
        return std::nullopt;
    }
    // A single read of at most 1023 bytes; longer files are cut, and strnlen stops at the first
    // NUL. An empty file gives nullopt, logged with error 0.
    char buf[1024] = {};
    ssize_t n = ::read(fd.get(), buf, sizeof(buf) - 1);
    if (n <= 0) {
        int err = n < 0 ? errno : 0;
        if (log)
            logError("Error %d loading device file '%s', %s", err, name.c_str(), strerror(err));
        return std::nullopt;
    }
    return std::string(buf, strnlen(buf, static_cast<size_t>(n)));
}

bool fileExists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

bool dirExists(const std::string& path) {
    DIR* d = opendir(path.c_str());
    if (d == nullptr) return false;
    closedir(d);
    return true;
}

// Looks for "\nKEY=". Failing that, it accepts the key at the very start, where the value begins
// one character after the key. For "MAJOR=189\nMINOR=3\n", "MINOR" gives "3" and "MAJOR" gives
// "189". Values are capped at 127 characters.
std::optional<std::string> getUeventValue(std::string_view uevent, std::string_view key) {
    std::string needle = "\n" + std::string(key) + "=";
    size_t start;
    size_t at = uevent.find(needle);
    if (at != std::string_view::npos) {
        start = at + needle.size();
    } else if (!key.empty() && uevent.starts_with(key) && uevent.size() > key.size()) {
        start = key.size() + 1;
    } else {
        return std::nullopt;
    }
    size_t end = uevent.find('\n', start);
    std::string_view value =
        uevent.substr(start, end == std::string_view::npos ? end : end - start);
    // Values end at a NUL too: the texts come from fixed buffers.
    value = value.substr(0, std::min(value.find('\0'), value.size()));
    return std::string(value.substr(0, 127));
}

// DEVICE is preferred to DEVNAME. An absolute value is returned under the root if it exists there.
// A relative one is tried as it is, then under /proc/ and /dev/. If none exists, the raw value is
// returned so the caller may create a node at it.
std::optional<std::string> findDevicePath(std::string_view uevent) {
    std::optional<std::string> value = getUeventValue(uevent, "DEVICE");
    if (!value) value = getUeventValue(uevent, "DEVNAME");
    if (!value) {
        logWarning("Finding device path, neither DEVICE nor DEVNAME are available");
        return std::nullopt;
    }
    if (value->starts_with("/")) {
        std::string rooted = sysPath(*value);
        return fileExists(rooted) ? rooted : *value;
    }
    if (fileExists(*value)) return value;
    for (const char* dir : {"/proc/", "/dev/"}) {
        std::string candidate = sysPath(dir + *value);
        if (fileExists(candidate)) return candidate;
    }
    return value;
}

void CreatedNodes::add(std::string path) {
    MutexLock l(&mu_);
    paths_.push_back(std::move(path));
}

size_t CreatedNodes::count() const {
    MutexLock l(&mu_);
    return paths_.size();
}

// Unlink errors are ignored; the list is emptied either way.
void CreatedNodes::removeCreatedDeviceNodes() {
    MutexLock l(&mu_);
    for (const std::string& path : paths_) ::unlink(path.c_str());
    paths_.clear();
}

// Only nodes this call actually made are recorded for removal. A node that already existed,
// including a reused leftover, is not.
std::optional<std::string> getHubDeviceNode(CreatedNodes& nodes, std::string_view uevent) {
    std::optional<std::string> path = findDevicePath(uevent);
    if (!path) {
        logError("Error, parent hub does not contain a uevent DEVICE or DEVPATH entry");
        return std::nullopt;
    }
    if (fileExists(*path)) return path;
    std::optional<std::string> major = getUeventValue(uevent, "MAJOR");
    std::optional<std::string> minor = getUeventValue(uevent, "MINOR");
    // atoi gives 0 for a value that is not a number.
    if (!major || !minor) return std::nullopt;
    bool created = false;
    std::optional<std::string> node =
        createDeviceNode(*path, atoi(major->c_str()), atoi(minor->c_str()), &created);
    if (!node) {
        // createDeviceNode leaves its failure's errno set.
        int err = errno;
        logWarning(
            "Warning, some features may not be available, error %d making parent hub node at "
            "%s, %s",
            err, path->c_str(), strerror(err));
        return std::nullopt;
    }
    if (created) nodes.add(*node);
    return node;
}

// The path is resolved under the root and the root is then stripped, giving the path as seen from
// that root. A result outside the root gives "".
std::string resolveSysfsPath(std::string_view path) {
    char resolved[PATH_MAX];
    if (realpath(sysPath(std::string(path)).c_str(), resolved) == nullptr) return {};
    std::string out = resolved;
    std::string root = rootPrefix();
    if (!root.empty()) {
        if (!out.starts_with(root)) return {};
        out.erase(0, root.size());
    }
    return out;
}

std::optional<std::string> findParentHub(CreatedNodes& nodes, std::string_view sysfsPath,
                                         uint32_t* parentAddress, std::string* parentSysfsPath) {
    // child is the last component with its slash. For "/sys/devices/.../1-1.2" it is "/1-1.2", and
    // the parent is the entry that has it as a subdirectory, such as "1-1".
    std::string full = sysfsForm(sysfsPath);
    std::string child = full.substr(full.rfind('/'));
    std::unique_ptr<DIR, DirCloser> dir(opendir(sysPath("/sys/bus/usb/devices").c_str()));
    if (!dir) {
        int err = errno;
        logError("Failed to open /sys/bus/usb/devices, %d (%s)", err, strerror(err));
        return std::nullopt;
    }
    std::string parentName;
    while (dirent* e = readdir(dir.get())) {
        if (!isUsbDeviceName(e->d_name)) continue;
        if (fileExists(sysPath("/sys/bus/usb/devices/" + std::string(e->d_name) + child))) {
            parentName = e->d_name;
            break;
        }
    }
    // The directory is closed before the files below are read.
    dir.reset();
    if (parentName.empty()) return std::nullopt;
    std::string resolved = resolveSysfsPath("/sys/bus/usb/devices/" + parentName);
    // Filled in even when a later check fails; it may be empty.
    if (parentSysfsPath != nullptr) *parentSysfsPath = resolved;
    std::optional<std::string> uevent;
    if (!resolved.empty()) uevent = readSysfsFile(resolved, "uevent", false);
    if (!uevent) {
        logError("Error loading uevent from parent hub calculated to be at %s from device path %s",
                 resolved.c_str(), full.c_str());
        return std::nullopt;
    }
    std::optional<std::string> type = getUeventValue(*uevent, "TYPE");
    if (!type || !type->starts_with("9")) {
        logError("Error, parent of %s is not a hub", full.c_str());
        return std::nullopt;
    }
    if (parentAddress != nullptr) *parentAddress = deviceAddressFromPath(resolved);
    return getHubDeviceNode(nodes, *uevent);
}

// Slashes become '_', so "bus/usb/001/002" is created as "bus_usb_001_002". The directory is the
// configured one, else the executable's directory, else HOME, else ".".
std::optional<std::string> createDeviceNode(std::string_view name, int major, int minor,
                                            bool* created) {
    *created = false;
    std::string fileName(name);
    for (char& c : fileName) {
        if (c == '/') c = '_';
    }
    std::string dir = deviceNodeDirectory();
    if (dir.empty()) {
        char exe[1024];
        // readlink adds no NUL, so only its n bytes are used.
        ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
        if (n > 0) {
            std::string self(exe, static_cast<size_t>(n));
            dir = self.substr(0, self.rfind('/'));
        } else if (const char* home = getenv("HOME")) {
            dir = home;
        } else {
            dir = ".";
        }
    }
    std::string path = dir + "/" + fileName;
    dev_t wanted = makedev(static_cast<unsigned>(major), static_cast<unsigned>(minor));
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        // A leftover from an earlier run is reused, but nothing else: a link
        // or a node of another device would hand the server a foreign file.
        if (S_ISCHR(st.st_mode) && st.st_rdev == wanted) return path;
        logError("Error %d creating device node at %s, %s", EEXIST, path.c_str(), strerror(EEXIST));
        errno = EEXIST;
        return std::nullopt;
    }
    // The mode is a character device, 0600; created is set true only after mknod succeeds.
    if (mknod(path.c_str(), S_IFCHR | 0600, wanted) != 0) {
        int err = errno;
        logError("Error %d creating device node at %s, %s", err, path.c_str(), strerror(err));
        errno = err;
        return std::nullopt;
    }
    *created = true;
    return path;
}

}  // namespace kestrun
