/*
 * Points the daemon's system-path root at a scratch directory while the fixture lives and resets
 * it to empty on destruction. Every helper maps a system path into that directory before touching
 * it.
 */
#include "tests/support/sysroot_fixture.h"

#include <filesystem>

#include "core/sysroot.h"

namespace kestrun::testing {

SysRootFixture::SysRootFixture() {
    setSysRootForTesting(root_.path());
}

SysRootFixture::~SysRootFixture() {
    setSysRootForTesting("");
}

std::string SysRootFixture::path(const std::string& systemPath) const {
    // An absolute path is appended as it is, so "/sys/x" becomes root + "/sys/x"; a relative one
    // gets a separator first.
    if (!systemPath.empty() && systemPath.front() == '/') return root_.path() + systemPath;
    return root_ / systemPath;
}

void SysRootFixture::write(const std::string& systemPath, const std::string& content) const {
    writeFile(path(systemPath), content);
}

void SysRootFixture::dir(const std::string& systemPath) const {
    std::error_code ec;
    std::filesystem::create_directories(path(systemPath), ec);
}

std::string SysRootFixture::read(const std::string& systemPath) const {
    return readFile(path(systemPath));
}

}  // namespace kestrun::testing
