// Platform detection from /proc/version, uname and marker files. Nothing here
// stops the server: anything unreadable leaves the generic platform.
#include "core/platform.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/log.h"
#include "core/sysroot.h"

namespace kestrun {

namespace {

// Holds the result of detectPlatform. Each call resets it to defaults, and both accessors return
// it by reference.
PlatformInfo gPlatform;

// Goes through sysPath so tests can use a fake root. Any stat failure, including permission
// denied, counts as absent.
bool fileExists(const char* path) {
    struct stat st;
    return stat(sysPath(path).c_str(), &st) == 0;
}

// Only a directory that opendir can open counts; a plain file or an unreadable directory at that
// path does not.
bool directoryOpens(const char* path) {
    DIR* dir = opendir(sysPath(path).c_str());
    if (dir == nullptr) return false;
    closedir(dir);
    return true;
}

// Scans line by line and stops at the first match. A longer line is read in buffer-sized pieces,
// so the phrase must fall within one piece.
bool cpuinfoNamesRaspberryPi() {
    FILE* file = fopen(sysPath("/proc/cpuinfo").c_str(), "re");
    if (file == nullptr) return false;
    char line[254];
    bool found = false;
    while (!found && fgets(line, sizeof line, file) != nullptr) {
        found = strstr(line, "Raspberry Pi") != nullptr;
    }
    fclose(file);
    return found;
}

void setPlatform(int32_t id, bool nas) {
    gPlatform.platformId = id;
    gPlatform.isNas = nas ? 1 : 0;
}

// Step 6: the first marker that matches decides.
void detectFromMarkers(const std::string& versionUpper, const struct utsname& uts) {
    // The checks run in a fixed order and return at the first hit, so a machine matching several
    // markers takes the earliest. If none matches, the id stays generic and isNas stays 0.
    if (versionUpper.find("OPENWRT") != std::string::npos)
        return setPlatform(PLATFORM_OPENWRT, false);
    if (directoryOpens("/usr/syno")) return setPlatform(PLATFORM_SYNOLOGY, true);
    if (fileExists("/sbin/nasips")) return setPlatform(PLATFORM_TERRAMASTER, true);
    if (fileExists("/usr/bin/rn_nml")) return setPlatform(PLATFORM_READYNAS, true);
    if (fileExists("/sbin/log_tool")) return setPlatform(PLATFORM_QNAP, true);
    if (versionUpper.find("ASUSTOR") != std::string::npos ||
        directoryOpens("/usr/local/AppCentral")) {
        return setPlatform(PLATFORM_ASUSTOR, true);
    }
    if (fileExists("/usr/bin/raspi-config") || cpuinfoNamesRaspberryPi()) {
        return setPlatform(PLATFORM_RASPBERRY_PI, false);
    }
    if (directoryOpens("/mnt/HD/HD_a2/Nas_Prog")) return setPlatform(PLATFORM_NAS_PROG, true);
    // This check needs a machine name containing "86" (for example "x86_64" or "i686") and at
    // least one DMI product file.
    if (strstr(uts.machine, "86") != nullptr && (fileExists("/sys/class/dmi/id/product_uuid") ||
                                                 fileExists("/sys/class/dmi/id/product_serial"))) {
        return setPlatform(PLATFORM_DESKTOP, false);
    }
}

}  // namespace

const PlatformInfo& platformInfo() {
    return gPlatform;
}
PlatformInfo& mutablePlatformInfo() {
    return gPlatform;
}

// strtol stops at the first non-digit. "5.10.0-23-amd64" gives 5 and 10, "4" gives 4 and 0 because
// it has no dot, and "3.14" gives false. Text without leading digits parses as 0.
bool kernelReleaseAtLeast315(const char* release) {
    std::string copy(release);
    size_t dot = copy.find('.');
    long major = strtol(copy.substr(0, dot).c_str(), nullptr, 10);
    long minor = 0;
    if (dot != std::string::npos) {
        std::string rest = copy.substr(dot + 1);
        minor = strtol(rest.substr(0, rest.find('.')).c_str(), nullptr, 10);
    }
    return major >= 4 || (major == 3 && minor >= 15);
}

bool avahiServicesDirExists() {
    struct stat st;
    return stat(sysPath("/etc/avahi/services").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void detectPlatform(UnameFunction unameFn) {
    gPlatform = PlatformInfo{};
    // Failures only log warnings. Every path still reaches the two defaults set at the end.
    FILE* version = fopen(sysPath("/proc/version").c_str(), "re");
    if (version == nullptr) {
        int err = errno;
        logWarning("Warning, error %d (%s) opening /proc/version, using defaults", err,
                   strerror(err));
    } else {
        char* line = nullptr;
        size_t capacity = 0;
        struct utsname uts;
        // getline returns -1 both at end of file and on error, and ferror tells the two apart. An
        // empty file is reported as EIO.
        if (getline(&line, &capacity, version) < 0) {
            int err = ferror(version) ? errno : EIO;
            logWarning("Warning, error %d (%s) parsing /proc/version, using defaults", err,
                       strerror(err));
        } else if (unameFn(&uts) != 0) {
            int err = errno;
            logWarning("Warning, error %d (%s) calling uname, using defaults", err, strerror(err));
        } else {
            // Reached only when both reads succeed; otherwise kernelAtLeast315 and
            // hasAvahiServicesDir stay 0.
            gPlatform.kernelAtLeast315 = kernelReleaseAtLeast315(uts.release) ? 1 : 0;
            std::string upper(line);
            // The cast to unsigned char keeps toupper defined for bytes above 127.
            for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
            gPlatform.hasAvahiServicesDir = avahiServicesDirExists() ? 1 : 0;
            detectFromMarkers(upper, uts);
        }
        free(line);
        fclose(version);
    }
    gPlatform.defaultAutoAttach = "1";
    gPlatform.defaultServerName = "Lirra ($SERIAL$)";
}

// Any id without a case, including the generic one, gets the plain fallback name.
const char* platformEditionName(int32_t platformId) {
    switch (platformId) {
        case PLATFORM_DESKTOP:
            return "Linux Desktop";
        case PLATFORM_READYNAS:
            return "ReadyNAS";
        case PLATFORM_TERRAMASTER:
            return "TerraMaster";
        case PLATFORM_SYNOLOGY:
            return "Synology";
        case PLATFORM_QNAP:
            return "QNAP";
        case PLATFORM_RASPBERRY_PI:
            return "Raspberry Pi";
        case PLATFORM_ASUSTOR:
            return "ASUSTOR";
        case PLATFORM_OPENWRT:
            return "OpenWrt";
        case PLATFORM_NAS_PROG:
            return "WD My Cloud";
        default:
            return "Linux";
    }
}

}  // namespace kestrun
