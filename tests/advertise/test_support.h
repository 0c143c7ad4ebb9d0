// Helpers shared by the advertisement tests: a scratch directory, the log
// captured to a file, and waiting on a condition without sleeping blind.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "core/log.h"

namespace kestrun::testing_support {

class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/kestrund-advertise-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// Routes the logger into a file for the life of the object.
class LogCapture {
  public:
    LogCapture() : path_(dir_.path() + "/log") { setLogFile(fopen(path_.c_str(), "w")); }
    ~LogCapture() { setLogFile(stderr); }
    std::string text() const {
        std::ifstream in(path_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool contains(const std::string& needle) const {
        return text().find(needle) != std::string::npos;
    }

  private:
    TempDir dir_;
    std::string path_;
};

// Polls cond until it holds or a generous limit passes (which only a hung
// test reaches). The short poll is not a synchronisation guess: the
// condition is re-checked until true.
inline bool waitUntil(const std::function<bool()>& cond,
                      std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace kestrun::testing_support
