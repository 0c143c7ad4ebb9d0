// The daemon's log sent to a file for the life of the object, to be read back
// by the test. Lines are flushed as they are logged.
#pragma once

#include <cstddef>
#include <string>

#include "tests/support/temp_dir.h"

namespace kestrun::testing {

class LogCapture {
  public:
    LogCapture();
    // The log goes back to stderr.
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything logged since the capture began.
    std::string text() const;
    bool contains(const std::string& needle) const;
    // Occurrences of needle, overlapping ones included.
    size_t count(const std::string& needle) const;

  private:
    TempDir dir_;
    std::string path_;
};

}  // namespace kestrun::testing
