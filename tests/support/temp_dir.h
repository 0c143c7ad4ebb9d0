// A scratch directory for one test, and whole-file reads and writes.
#pragma once

#include <string>

namespace kestrun::testing {

// A directory under the system's temporary directory, removed with everything
// in it (modes a test took away given back first) when the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Empty when the directory could not be made.
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

  private:
    std::string path_;
};

// The whole file, "" when it cannot be read.
std::string readFile(const std::string& path);

// Replaces the file's content, creating its parent directories.
void writeFile(const std::string& path, const std::string& content);

// The entries of a directory but "." and "..", as of /proc/PID/fd; -1 when it
// cannot be read.
int countEntries(const std::string& dir);

}  // namespace kestrun::testing
