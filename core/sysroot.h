// The root under which the server reads and writes the system's fixed paths
// (/proc, /sys, /dev, /etc). Empty in the daemon; only tests set it, to point
// the code at a fixture tree.
#pragma once

#include <string>
#include <string_view>

namespace kestrun {

// "/proc/version" -> "<root>/proc/version".
std::string sysPath(std::string_view absolutePath);

void setSysRootForTesting(std::string root);

}  // namespace kestrun
