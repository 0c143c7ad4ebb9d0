#include "devices/device_settings.h"

#include <utility>

namespace kestrun {
namespace {
std::string& nodeDirectory() {
    static std::string dir;
    return dir;
}
}  // namespace

const std::string& deviceNodeDirectory() { return nodeDirectory(); }
void setDeviceNodeDirectory(std::string directory) { nodeDirectory() = std::move(directory); }

}  // namespace kestrun
