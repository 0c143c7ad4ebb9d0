// URB size limits from the kernel release, and the usbfs memory limit.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/sysroot.h"
#include "core/unique_fd.h"
#include "transfer/urb_builder.h"

namespace kestrun {
namespace {

// Passed through sysPath before use; log lines name this unresolved path.
constexpr const char* kUsbfsMemoryPath = "/sys/module/usbcore/parameters/usbfs_memory_mb";

}  // namespace

// Splits release on dots into non-empty fields and reads only the first two: "5.15.0-91-generic"
// gives "5", "15" and "0-91-generic". Runs of dots are skipped, so "..4" gives the single field
// "4".
UrbSizeLimits selectUrbSizeLimits(const char* release) {
    UrbSizeLimits limits;
    std::vector<std::string> fields;
    std::string field;
    for (const char* p = release;; ++p) {
        if (*p == '.' || *p == '\0') {
            if (!field.empty()) fields.push_back(field);
            field.clear();
            if (*p == '\0') break;
        } else {
            field += *p;
        }
    }
    // An empty string, or one made only of dots, returns the default-constructed limits, which the
    // log calls small.
    if (fields.empty()) {
        logWarning(
            "Warning, failed quering major linux version '%s', defaulting to small URB sizes",
            release);
        return limits;
    }
    // A release with no dot, e.g. "6", has no minor field to compare, so the default limits are
    // kept.
    if (fields.size() < 2) {
        logWarning(
            "Warning, failed quering minor linux version '%s', defaulting to small URB sizes",
            fields[0].c_str());
        return limits;
    }
    // strtol stops at the first non-digit and returns 0 when there are no digits, so "15-rc1"
    // reads as 15 and a non-numeric major reads as 0, which selects the small sizes.
    const long major = strtol(fields[0].c_str(), nullptr, 10);
    const long minor = strtol(fields[1].c_str(), nullptr, 10);
    // Large sizes from 3.3 on: 3.2 stays small, 3.3 and 4.0 are large, and the minor is not looked
    // at once major is above 3.
    if (major > 3 || (major == 3 && minor > 2)) {
        limits.urbSizeLimit = kLargeUrbSizeLimit;
        limits.isoUrbSizeLimit = kLargeUrbSizeLimit;
    } else {
        logInfo("Using small URB's!");
    }
    return limits;
}

// Any failure to open or read osrelease returns default limits. The newline that fgets keeps ends
// up in the third field, which is never parsed.
UrbSizeLimits loadUrbSizeLimits() {
    const std::string path = sysPath("/proc/sys/kernel/osrelease");
    FILE* f = fopen(path.c_str(), "re");
    if (f == nullptr) {
        int err = errno;
        logWarning(
            "Warning, failed quering oslrease for the linux version, defaulting to small URB "
            "sizes, %d (%s)",
            err, strerror(err));
        return UrbSizeLimits{};
    }
    char line[256];
    // Cleared so that an end of file without an error reports 0 rather than a stale errno.
    errno = 0;
    if (fgets(line, sizeof line, f) == nullptr) {
        int err = errno;
        fclose(f);
        logWarning(
            "Warning, failed quering linux version (1), defaulting to small URB sizes, %d (%s)",
            err, strerror(err));
        return UrbSizeLimits{};
    }
    fclose(f);
    // fgets NUL-terminates line; a release longer than 255 characters is cut off, but its first
    // two fields are still there.
    return selectUrbSizeLimits(line);
}

// Returns the limit in MB in force afterwards, or -1 on failure. 0 and values of 64 or more come
// back unchanged, and 1 to 63 is raised to 64 by writing "64".
long raiseUsbfsMemoryLimit() {
    const std::string path = sysPath(kUsbfsMemoryPath);
    // One byte larger than the 16-byte read, so text stays NUL-terminated whatever the file holds.
    char text[17] = {};
    {
        // Scoped so the read descriptor is closed before the file is opened for writing.
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) {
            int err = errno;
            logError("Error %d opening %s for read, %s", err, kUsbfsMemoryPath, strerror(err));
            return -1;
        }
        ssize_t n = ::read(fd.get(), text, 16);
        if (n <= 0) {
            int err = n < 0 ? errno : ENODATA;
            logError("Error %d reading %s, %s", err, kUsbfsMemoryPath, strerror(err));
            return -1;
        }
    }
    errno = 0;
    char* end = nullptr;
    // strtol stops at the trailing newline. If end equals text there were no digits, so an empty
    // or non-numeric file is an error.
    const long mb = strtol(text, &end, 10);
    if (errno != 0 || end == text) {
        int err = errno != 0 ? errno : EINVAL;
        logError("Error %d parsing %s, %s", err, kUsbfsMemoryPath, strerror(err));
        return -1;
    }
    // 0 is the kernel's "no limit": writing 64 would impose one.
    if (mb < 1 || mb > 63) return mb < 0 ? -1 : mb;
    // Only 1 to 63 reaches here, e.g. 16. O_TRUNC makes the two bytes "64" replace the old
    // contents entirely.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!fd) {
        int err = errno;
        logError("Error %d opening %s for write, %s", err, kUsbfsMemoryPath, strerror(err));
        return -1;
    }
    if (::write(fd.get(), "64", 2) != 2) {
        int err = errno;
        logError("Error %d writing 64 to %s, %s", err, kUsbfsMemoryPath, strerror(err));
        return -1;
    }
    // The value written is returned; the file is not read again.
    return 64;
}

}  // namespace kestrun
