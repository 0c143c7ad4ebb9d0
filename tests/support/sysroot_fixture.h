// A temporary directory that stands for "/" wherever the daemon reads system
// paths (/sys, /proc, /dev, /etc through sysPath), for the life of the object.
#pragma once

#include <string>

#include "tests/support/temp_dir.h"

namespace kestrun::testing {

class SysRootFixture {
  public:
    SysRootFixture();
    // The daemon reads the real paths again.
    ~SysRootFixture();
    SysRootFixture(const SysRootFixture&) = delete;
    SysRootFixture& operator=(const SysRootFixture&) = delete;

    const std::string& root() const { return root_.path(); }
    // Where a system path ("/sys/...") lies in the fixture.
    std::string path(const std::string& systemPath) const;

    // Each creates the parent directories it needs.
    void write(const std::string& systemPath, const std::string& content) const;
    void dir(const std::string& systemPath) const;
    std::string read(const std::string& systemPath) const;

  private:
    TempDir root_;
};

}  // namespace kestrun::testing
