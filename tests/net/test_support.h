// Small fixtures shared by the network server's tests.
#pragma once

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "core/log.h"

namespace kestrun::testing {

// Sends the logger's lines to a file for the life of the object.
class LogCapture {
  public:
    LogCapture() {
        char name[] = "/tmp/kestrund-log-XXXXXX";
        int fd = mkstemp(name);
        path_ = name;
        setLogFile(fdopen(fd, "w"));
    }
    ~LogCapture() {
        setLogFile(stderr);
        remove(path_.c_str());
    }
    std::string text() const {
        std::ifstream in(path_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    bool contains(const std::string& s) const { return text().find(s) != std::string::npos; }

  private:
    std::string path_;
};

}  // namespace kestrun::testing
