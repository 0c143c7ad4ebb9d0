#include "core/sysroot.h"

namespace kestrun {

namespace {
// Written only by tests, before any thread that reads paths exists.
std::string& sysRoot() {
    static std::string root;
    return root;
}
}  // namespace

std::string sysPath(std::string_view absolutePath) {
    std::string path = sysRoot();
    path.append(absolutePath);
    return path;
}

void setSysRootForTesting(std::string root) {
    while (!root.empty() && root.back() == '/') root.pop_back();
    sysRoot() = std::move(root);
}

}  // namespace kestrun
