#include "devices/device_settings.h"

#include <utility>

#include "core/command_line.h"

namespace kestrun {
namespace {
// Written by tests only, before discovery runs.
std::string& testDirectory() {
    static std::string dir;
    return dir;
}
}  // namespace

std::string deviceNodeDirectory() {
    if (!testDirectory().empty()) return testDirectory();
    return commandLineOptions().deviceNodeDir;
}

void setDeviceNodeDirectoryForTesting(std::string directory) {
    testDirectory() = std::move(directory);
}

}  // namespace kestrun
