/*
 * Reads and writes the single-character sysfs drivers_autoprobe switch. setDriversAutoprobe reads
 * the switch first and skips the write when it already holds the wanted value. SavedAutoprobe
 * records the start-up value under its mutex before switching to '0'. Its restore takes and clears
 * that value under the lock, then writes it outside the lock.
 */
#include "devices/autoprobe.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "core/log.h"
#include "core/sysroot.h"
#include "core/unique_fd.h"

namespace kestrun {

namespace {

constexpr const char* kAutoprobePath = "/sys/bus/usb/drivers_autoprobe";

std::string switchPath() {
    return sysPath(kAutoprobePath);
}

// The first character of the switch; false when it cannot be opened or read
// (errno saved in *err).
bool readSwitch(char* value, int* err, bool* opened) {
    UniqueFd fd(::open(switchPath().c_str(), O_RDONLY | O_CLOEXEC));
    *opened = static_cast<bool>(fd);
    if (!fd) {
        *err = errno;
        return false;
    }
    ssize_t n;
    // Retried on EINTR. A read of 0 bytes is reported with err 0.
    do {
        n = ::read(fd.get(), value, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) {
        *err = n < 0 ? errno : 0;
        return false;
    }
    return true;
}

}  // namespace

int setDriversAutoprobe(char value) {
    char current = 0;
    int err = 0;
    bool opened = false;
    // A failed read is not fatal; it only means the write is attempted anyway.
    if (readSwitch(&current, &err, &opened) && current == value) return 1;
    // As a shell redirection opens it; sysfs ignores the truncation.
    UniqueFd fd(::open(switchPath().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!fd) {
        err = errno;
        logError("Error %d opening auto_probe failed, %s", err, strerror(err));
        return 0;
    }
    ssize_t n;
    do {
        n = ::write(fd.get(), &value, 1);
    } while (n < 0 && errno == EINTR);
    // A write that returns 0 bytes is reported as EIO.
    err = n == 1 ? 0 : (n < 0 ? errno : EIO);
    // sysfs reports a refused value on the write; a close error counts too.
    if (::close(fd.release()) != 0 && err == 0) err = errno;
    if (err != 0) {
        logError("Error %d writing to auto_probe, %s", err, strerror(err));
        return 0;
    }
    return 1;
}

bool SavedAutoprobe::saveAndDisableDriversAutoprobe() {
    UniqueFd fd(::open(switchPath().c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        logError(
            "Error %d opening auto_probe to obtain the current value. Do you have usb support in "
            "your kernel?",
            errno);
        return false;
    }
    char value = 0;
    ssize_t n;
    do {
        n = ::read(fd.get(), &value, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) {
        int err = n < 0 ? errno : 0;
        logError("Error %d reading auto_probe, %s", err, strerror(err));
        return false;
    }
    fd.reset();
    {
        MutexLock l(&mu_);
        savedAutoprobeValue_ = value;
        // The value is saved before the switch is written, so it is restored at exit even if
        // switching off fails.
        autoprobeSaved_ = true;
    }
    return setDriversAutoprobe('0') == 1;
}

int SavedAutoprobe::restoreDriversAutoprobe() {
    char value;
    {
        MutexLock l(&mu_);
        if (!autoprobeSaved_) return 1;
        // Cleared under the lock, so a second call returns 1 without writing again.
        autoprobeSaved_ = false;
        value = savedAutoprobeValue_;
    }
    return setDriversAutoprobe(value);
}

void handleAutoprobeOffRequest() {
    (void)setDriversAutoprobe('0');
    logInfo("Turned drivers_autoprobe OFF");
}

void handleAutoprobeOnRequest() {
    (void)setDriversAutoprobe('1');
    logInfo("Turned drivers_autoprobe ON");
}

}  // namespace kestrun
