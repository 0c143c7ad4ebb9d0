// Runs the real kestrund binary for end-to-end tests and benchmarks: a config
// file of the test's choosing, a free loopback port, a log file to wait on.
// The server dies with the thread that started it (SIGKILL), so a test
// process that crashes or is killed takes its server along; start it from
// the thread that owns the object. Its standard error, and so that of the
// scripts it runs, goes to a file in dir and is copied to the test's
// standard error when it stops: nothing it leaves behind holds the test's
// output open.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

namespace kestrun::testing {

// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t freeLoopbackPort();

// A TCP port that nothing listens on, on any address, for as long as the
// object lives: it is held bound (not listening), so no server that another
// test starts meanwhile takes it, and every connect to it is refused.
class UnusedPort {
  public:
    UnusedPort();
    ~UnusedPort();
    UnusedPort(const UnusedPort&) = delete;
    UnusedPort& operator=(const UnusedPort&) = delete;
    uint16_t port() const { return port_; }  // 0 when none could be had

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

class KestrundProcess {
  public:
    // dir: a fresh directory for config.ini and the log.
    explicit KestrundProcess(std::string dir);
    ~KestrundProcess();

    // Settings written to config.ini before the start. TCPPort and
    // NetworkInterface are filled in unless given: TCPPort 0, a port the
    // system chooses, which port() gives as the listening line says. With
    // SSLCert, SSLPort is 0 unless given, and port() is the TLS listener's.
    std::map<std::string, std::string> config;

    // Starts the binary and waits until it listens and its start-up is done
    // (the banner that says it runs). false on failure; when the server
    // exited instead, exitStatus() has its status.
    bool start(const std::string& binary);
    int exitStatus() const { return exitStatus_; }
    // SIGTERM and wait; the exit status as waitpid gives it, or -1.
    int stop(int timeoutMs = 20000);
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    uint16_t port() const { return port_; }
    std::string log() const;
    // Waits until the log holds text; counts occurrences from the beginning.
    bool waitForLog(const std::string& text, int timeoutMs = 15000, int occurrences = 1) const;
    std::string configText() const;
    const std::string& dir() const { return dir_; }

  private:
    void relayStderr();

    std::string dir_;
    pid_t pid_ = -1;
    size_t stderrRelayed_ = 0;
    int exitStatus_ = -1;
    uint16_t port_ = 0;
};

// A fresh directory under the test's temporary area.
std::string makeTempDir(const std::string& prefix);

}  // namespace kestrun::testing
