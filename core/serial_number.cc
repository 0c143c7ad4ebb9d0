/*
 * Derives the serial number from the interface directory under the system root, using sysPath. The
 * names the filter accepts are sorted in byte order, and the first whose address file reads as
 * something other than only '0' digits gives the colon-less serial. An empty result means no
 * interface did, and that case is logged.
 */
#include "core/serial_number.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/log.h"
#include "core/sysroot.h"

namespace kestrun {

bool netInterfaceNameFilter(const char* name) {
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
    if (name[0] == 'e' || name[0] == 'v' || name[0] == 'w') return true;
    if (strncmp(name, "mlan", 4) == 0 || strncmp(name, "lan", 3) == 0) return true;
    // "eth0" and "wlan0" pass on their first letter and "lo" fails. A "p" name passes only without
    // a dot, so "p1.100" fails.
    return name[0] == 'p' && strchr(name, '.') == nullptr;
}

std::string loadSerialNumber() {
    std::string netDir = sysPath("/sys/class/net");
    struct dirent** entries = nullptr;
    int count = scandir(
        netDir.c_str(), &entries,
        [](const struct dirent* e) { return netInterfaceNameFilter(e->d_name) ? 1 : 0; },
        [](const struct dirent** a, const struct dirent** b) {
            return strcmp((*a)->d_name, (*b)->d_name);
        });
    if (count <= 0) {
        free(entries);
        return std::string();
    }
    std::string serial;
    for (int i = 0; i < count && serial.empty(); ++i) {
        std::string path = netDir + "/" + entries[i]->d_name + "/address";
        FILE* file = fopen(path.c_str(), "re");
        if (file == nullptr) continue;
        char line[32];
        if (fgets(line, sizeof line, file) != nullptr) {
            std::string digits;
            // "00:1a:2b:3c:4d:5e\n" becomes "001a2b3c4d5e". A line of only zeros, or only a
            // newline, leaves serial empty, so the loop goes on to the next name.
            for (const char* p = line; *p != '\0'; ++p) {
                if (*p != ':' && *p != '\n') digits += *p;
            }
            if (digits.find_first_not_of('0') != std::string::npos) serial = digits;
        }
        fclose(file);
    }
    for (int i = 0; i < count; ++i) free(entries[i]);
    free(entries);
    if (serial.empty()) logError("Did not find any MAC!");
    return serial;
}

}  // namespace kestrun
