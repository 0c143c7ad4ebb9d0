#include "tests/testclient/kestrund_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/emulator.h"
#include "tests/support/temp_dir.h"
#include "tests/testclient/test_client.h"

extern char** environ;

namespace kestrun::testing {

UnusedPort::UnusedPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof a;
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port_ = ntohs(a.sin_port);
    }
}

UnusedPort::~UnusedPort() {
    if (fd_ >= 0) close(fd_);
}

uint16_t freeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

std::string makeTempDir(const std::string& prefix) {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base ? base : "/tmp") + "/" + prefix + "XXXXXX";
    char* made = mkdtemp(pattern.data());
    return made ? std::string(made) : std::string();
}

KestrundProcess::KestrundProcess(std::string dir) : dir_(std::move(dir)) {}

KestrundProcess::~KestrundProcess() {
    if (pid_ > 0) stop();
}

bool KestrundProcess::start(const std::string& binary) {
    // Port 0: the system chooses, so that servers of tests run side by side
    // never race for one; the port is read from the listening line.
    if (!config.count("TCPPort")) config["TCPPort"] = "0";
    if (!config.count("NetworkInterface")) config["NetworkInterface"] = "127.0.0.1";
    if (!config.count("UseAVAHI")) config["UseAVAHI"] = "0";
    port_ = static_cast<uint16_t>(std::stoi(config["TCPPort"]));
    // With a certificate the TLS listener is the one that runs; unless told
    // otherwise it takes a port the system chooses, read from its log line.
    const bool tls = config.count("SSLCert") != 0;
    if (tls) {
        if (!config.count("SSLPort")) config["SSLPort"] = "0";
        port_ = static_cast<uint16_t>(std::stoi(config["SSLPort"]));
    }
    {
        std::ofstream out(dir_ + "/config.ini");
        for (const auto& [k, v] : config) out << k << "=" << v << "\n";
    }
    std::string configPath = dir_ + "/config.ini";
    std::string logPath = dir_ + "/kestrund.log";
    std::vector<std::string> args = emulated({binary, "-c", configPath, "-r", logPath});
    std::vector<char*> argv = execArgv(args);
    // Opened before the fork: the child makes only async-signal-safe calls.
    // Standard output carries the banner that ends the start-up.
    const std::string outPath = dir_ + "/kestrund.stdout";
    int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int errors =
        open((dir_ + "/kestrund.stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (devNull < 0 || out < 0 || errors < 0) {
        for (int fd : {devNull, out, errors}) {
            if (fd >= 0) close(fd);
        }
        return false;
    }
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        dieWithParent(parent);
        if (dup2(devNull, 0) < 0 || dup2(out, 1) < 0 || dup2(errors, 2) < 0) _exit(127);
        execve(argv[0], argv.data(), environ);
        _exit(127);
    }
    for (int fd : {devNull, out, errors}) close(fd);
    if (pid_ < 0) {
        pid_ = -1;
        return false;
    }
    // Started means every thread of the start-up runs (the accept threads,
    // hot-plug and the configuration writer come after the listener), so
    // that a test's idle figures are the idle server's however slow the
    // host. A server that fails its start-up exits: stop waiting then.
    auto started = [&] {
        return readFile(outPath).find("Kestrune USB Server is running") != std::string::npos &&
               waitForLog("Listening on", 0);
    };
    int64_t deadline = nowMs() + 60000;
    while (!started()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            exitStatus_ = status;
            pid_ = -1;
            relayStderr();
            return false;
        }
        if (nowMs() > deadline) return false;
    }
    if (port_ == 0) {
        const std::string marker = tls ? "at TCP SSL port " : "at TCP port ";
        std::string l = log();
        size_t at = l.find(marker);
        if (at == std::string::npos) return false;
        port_ = static_cast<uint16_t>(atoi(l.c_str() + at + marker.size()));
    }
    return true;
}

int KestrundProcess::stop(int timeoutMs) {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int64_t deadline = nowMs() + timeoutMs;
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) break;
        if (nowMs() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            pid_ = -1;
            relayStderr();
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    relayStderr();
    return status;
}

void KestrundProcess::relayStderr() {
    // What a sanitizer reported belongs in the test's output.
    std::string text = readFile(dir_ + "/kestrund.stderr");
    if (text.size() <= stderrRelayed_) return;
    std::string fresh = text.substr(stderrRelayed_);
    stderrRelayed_ = text.size();
    fprintf(stderr, "kestrund in %s wrote to its standard error:\n%s", dir_.c_str(), fresh.c_str());
    fflush(stderr);
}

std::string KestrundProcess::log() const {
    return readFile(dir_ + "/kestrund.log");
}

std::string KestrundProcess::configText() const {
    return readFile(dir_ + "/config.ini");
}

bool KestrundProcess::waitForLog(const std::string& text, int timeoutMs, int occurrences) const {
    int64_t deadline = nowMs() + timeoutMs;
    for (;;) {
        std::string l = log();
        int found = 0;
        for (size_t pos = l.find(text); pos != std::string::npos; pos = l.find(text, pos + 1)) {
            ++found;
        }
        if (found >= occurrences) return true;
        if (nowMs() > deadline) return false;
        // The log is a file the server appends to; poll it.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace kestrun::testing
