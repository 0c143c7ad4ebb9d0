// Shared helpers of the permission-tool tests: temporary trees, real git,
// and the tools' log lines read back without their date and time prefix.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace kestrun::tooltest {

// A directory under /tmp (mode 755) removed with everything in it, without
// crossing into other file systems.
class TempTree {
  public:
    TempTree();
    ~TempTree();
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const std::string& root() const { return root_; }
    std::string path(const std::string& relative) const { return root_ + "/" + relative; }

    // Each creates its parents (mode 755) as needed and fails the test on error.
    void file(const std::string& relative, const std::string& content, mode_t mode) const;
    void dir(const std::string& relative, mode_t mode) const;
    void link(const std::string& target, const std::string& relative) const;

  private:
    std::string root_;
};

// Runs argv (looked up on PATH) in cwd; returns its exit status, -1 if it
// could not be started or did not exit normally.
int runProgram(const std::vector<std::string>& argv, const std::string& cwd,
               std::string* output = nullptr);

// Runs "git -C root args..." and fails the test unless it exits with 0.
void git(const std::string& root, const std::vector<std::string>& args);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
bool exists(const std::string& path);
struct stat lstatOf(const std::string& path);

// Name of a user and group id, or "" when the host has none.
std::string userName(uid_t uid);
std::string groupName(gid_t gid);

// An in-memory fd for a tool's logger; lines() returns its messages with the
// "YYYY/MM/DD HH:MM:SS " prefix checked and removed.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    int fd() const { return fd_; }
    std::vector<std::string> lines() const;

  private:
    int fd_;
};

// Splits logged text into messages, checking and removing each line's prefix.
std::vector<std::string> messagesOf(const std::string& text);

}  // namespace kestrun::tooltest
