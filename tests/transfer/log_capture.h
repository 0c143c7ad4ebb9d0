// Captures the log into a temporary file for the length of a test.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "core/log.h"

namespace kestrun::test {

class LogCapture {
  public:
    // mkstemp fills in the XXXXXX of path in place, so path_ is copied after the call to get the
    // real name. Line buffering makes each log line reach the file before text() reads it back.
    LogCapture() {
        char path[] = "/tmp/kestrund-transfer-log-XXXXXX";
        int fd = mkstemp(path);
        path_ = path;
        FILE* f = fdopen(fd, "a");
        setvbuf(f, nullptr, _IOLBF, 0);
        setLogFile(f);
    }
    ~LogCapture() {
        // The log goes back to stderr before the file it wrote to is unlinked.
        setLogFile(stderr);
        unlink(path_.c_str());
    }
    std::string text() const {
        std::ifstream in(path_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    size_t count(const std::string& needle) const {
        std::string t = text();
        size_t n = 0;
        // Each search restarts at p + 1, so overlapping matches count: "aa" in "aaa" gives 2.
        for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1)) ++n;
        return n;
    }

  private:
    std::string path_;
};

}  // namespace kestrun::test
