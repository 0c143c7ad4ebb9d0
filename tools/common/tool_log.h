// The permission tools' logger: every message is one line on standard error (or the fd
// given), prefixed with the local date and time, "2006/01/02 15:04:05 ".
#pragma once

#include <unistd.h>

#include <string_view>

namespace kestrun::tools {

class Logger {
  public:
    explicit Logger(int fd = STDERR_FILENO) : fd_(fd) {}

    void log(std::string_view message);
    void logf(const char* format, ...) __attribute__((format(printf, 2, 3)));

  private:
    int fd_;
};

}  // namespace kestrun::tools
