// Process tests: they start the real kestrund binary, or kestrund_testroot
// (the same main.cc built for tests only, which reads its fixture root from
// KESTRUND_TEST_SYSROOT), and look at exit codes, output and signals.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/unique_fd.h"
#include "tests/support/child_process.h"
#include "tests/support/emulator.h"
#include "tests/support/temp_dir.h"

// The test's own environment is copied into each child through this, with Options::env appended
// after it.
extern char** environ;

namespace kestrun {
namespace {

using kestrun::testing::readFile;
using kestrun::testing::TempDir;
using kestrun::testing::writeFile;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// Used as the deadline for output, exit and stop waits.
constexpr auto kHang = std::chrono::seconds(30);  // only a hung process reaches it
// Tests run in parallel: each daemon listens on a port of its own choosing and
// announces nothing.
const std::string kIsolated = "TCPPort=0\nUseAVAHI=0\n";

// Extra settings for a started process; a uid of -1 means the child keeps the test's user.
struct Options {
    Options() = default;
    Options(std::vector<std::string> e, std::string dir = "", uid_t user = static_cast<uid_t>(-1))
        : env(std::move(e)), cwd(std::move(dir)), uid(user) {}
    std::vector<std::string> env;  // added to the test's environment
    std::string cwd;
    uid_t uid = static_cast<uid_t>(-1);
};

// Forks and execs a program with stdout and stderr on pipes, collects both into strings while
// waiting, and kills and reaps the child if it is still running at destruction.
class Process {
  public:
    Process(const std::string& exe, const std::vector<std::string>& args, const Options& o = {}) {
        int out[2], err[2];
        // The O_CLOEXEC pipe ends close on exec; the dup2 copies made onto 1 and 2 in the child do
        // not carry the flag and survive. If either pipe fails, pid_ stays -1 and no child exists.
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
        std::vector<std::string> argStore{exe};
        argStore.insert(argStore.end(), args.begin(), args.end());
        // The argument list passes through emulated() before it becomes argv, so argv[0] is
        // whatever that returns.
        argStore = kestrun::testing::emulated(std::move(argStore));
        std::vector<char*> argv = kestrun::testing::execArgv(argStore);
        std::vector<std::string> envStore;
        // argv and envp are fully built before fork, so the child only makes system calls between
        // fork and execve.
        for (char** e = environ; *e != nullptr; ++e) envStore.emplace_back(*e);
        envStore.insert(envStore.end(), o.env.begin(), o.env.end());
        std::vector<char*> envp;
        for (auto& e : envStore) envp.push_back(e.data());
        envp.push_back(nullptr);
        // Taken before fork so that the child has its parent's pid to hand to dieWithParent.
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            kestrun::testing::dieWithParent(parent);
            dup2(out[1], 1);
            dup2(err[1], 2);
            struct rlimit noCore {
                0, 0
            };
            // A zero core limit keeps the fatal-signal tests from leaving core dumps.
            setrlimit(RLIMIT_CORE, &noCore);
            if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) _exit(120);
            // setgid must come before setuid, because once the uid is dropped the process may no
            // longer change its group. The gid is set to the same number as the uid.
            if (o.uid != static_cast<uid_t>(-1) && (setgid(o.uid) != 0 || setuid(o.uid) != 0))
                _exit(121);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        // The parent closes its copies of the write ends; otherwise the read ends would never
        // report end of file.
        close(out[1]);
        close(err[1]);
        out_.reset(out[0]);
        err_.reset(err[0]);
    }
    ~Process() {
        // A process already reaped by wait() must not be signalled again, since its pid may have
        // been reused.
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid() const { return pid_; }
    const std::string& out() const { return outText_; }
    const std::string& err() const { return errText_; }

    // Reads standard output until it holds text.
    bool waitForOutput(const std::string& text) {
        auto deadline = Clock::now() + kHang;
        while (outText_.find(text) == std::string::npos) {
            // pump returns false once both pipes are closed; the process can then write nothing
            // more, so the text will never appear.
            if (Clock::now() > deadline || !pump(100)) return false;
        }
        return true;
    }

    // Waits for the process to end; returns its wait status, or -1 on a hang.
    int wait() {
        auto deadline = Clock::now() + kHang;
        while (true) {
            int status;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                exited_ = true;
                // After the exit, the pipes are drained until both are at end of file so that
                // out() and err() hold the complete output.
                while (pump(0)) {
                }
                return status;
            }
            if (Clock::now() > deadline) return -1;
            if (!pump(20)) usleep(20000);  // pipes closed (a daemon): poll the exit
        }
    }

    // Waits until the process stops (SIGSTOP); false on a hang.
    bool waitStopped() {
        int status;
        auto deadline = Clock::now() + kHang;
        while (Clock::now() < deadline) {
            // WUNTRACED makes waitpid report a stopped child, not only one that has exited.
            if (waitpid(pid_, &status, WNOHANG | WUNTRACED) == pid_ && WIFSTOPPED(status))
                return true;
            // The pipes are read while waiting so that a child blocked on a full pipe cannot fail
            // to reach its stop.
            pump(20);
        }
        return false;
    }

  private:
    // Reads what is available; false once both pipes are at their end.
    bool pump(int timeoutMs) {
        pollfd fds[2] = {{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}};
        // Closed pipes stay in the poll array: a reset UniqueFd presumably yields a negative fd,
        // which poll ignores.
        int open = (out_ ? 1 : 0) + (err_ ? 1 : 0);
        if (open == 0) return false;
        // A timeout or poll error still returns true, since the pipes may yet deliver data; only
        // both being closed returns false.
        if (poll(fds, 2, timeoutMs) <= 0) return true;
        readFrom(out_, fds[0].revents, outText_);
        readFrom(err_, fds[1].revents, errText_);
        return true;
    }
    static void readFrom(UniqueFd& fd, short revents, std::string& text) {
        // POLLHUP and POLLERR are read as well, so the read that returns 0 or -1 can close the
        // pipe.
        if (!fd || (revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
        char buf[4096];
        ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n <= 0) {
            fd.reset();
        } else {
            text.append(buf, static_cast<size_t>(n));
        }
    }

    pid_t pid_ = -1;
    bool exited_ = false;
    UniqueFd out_, err_;
    std::string outText_, errText_;
};

int exitCode(int status) {
    // A status that is not a normal exit is mapped to -1000 - status so that it cannot match any
    // exit code from 0 to 255; for example, a raw status of 9 becomes -1009.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - status;
}

// A fixture machine: one interface with a MAC, a usbfs node open to all users.
class FixtureMachine {
  public:
    // Loopback has only a zero MAC; eth0 is the single usable interface, so without it loading the
    // serial number fails. The usbfs node is 0666, so no privilege is needed.
    explicit FixtureMachine(bool withInterface = true) {
        writeFile(root_ / "proc/version", "Linux version 6.1.0-13-amd64 (fixture)\n");
        writeFile(root_ / "sys/class/net/lo/address", "00:00:00:00:00:00\n");
        if (withInterface) writeFile(root_ / "sys/class/net/eth0/address", "52:54:00:12:34:56\n");
        writeFile(root_ / "dev/bus/usb/001/001", "");
        chmod((root_ / "dev/bus/usb/001/001").c_str(), 0666);
    }
    // The testroot build reads its fixture root from KESTRUND_TEST_SYSROOT, which this string
    // sets.
    std::string env() const { return "KESTRUND_TEST_SYSROOT=" + root_.path(); }
    std::string operator/(const std::string& rel) const { return root_ / rel; }
    const std::string& path() const { return root_.path(); }

  private:
    TempDir root_;
};

// --- the shipped binary: exits that read nothing of the machine ---

TEST(KestrundProcessTest, HelpAndLicenceExitZeroWithoutReadingTheConfiguration) {
    // -h and -l exit 0 even though -c names a directory, which shows that they return before any
    // configuration is loaded.
    TempDir dir;  // a directory as configuration file would fail to load
    for (const char* option : {"-h", "-l"}) {
        Process p(KESTRUND_BIN, {"-c", dir.path(), option});
        EXPECT_EQ(exitCode(p.wait()), 0) << option;
        EXPECT_EQ(p.err(), "") << option;
        if (std::string(option) == "-h") {
            EXPECT_THAT(p.out(), StartsWith("kestrund v4.7.8\nKestrune USB Server for "));
            EXPECT_THAT(
                p.out(),
                HasSubstr(
                    "\nusage: kestrund [-bhliqnu] [-c <configuration file>] [-r <log file>]\n"));
        } else {
            EXPECT_THAT(p.out(), HasSubstr("licence agreement"));
        }
    }
}

TEST(KestrundProcessTest, BadCommandLineExitsSix) {
    struct {
        std::vector<std::string> args;
        const char* err;
    } cases[] = {
        {{"-q"}, "ERROR, Unrecognized option: -q\n\n"},
        {{"-b", "-z"}, "ERROR, Unrecognized option: -z\n\n"},
        {{"-r"}, "ERROR, Option -r requires an operand\n\n"},
        {{"-c"}, "ERROR, Option -c requires an operand\n\n"},
    };
    for (const auto& c : cases) {
        Process p(KESTRUND_BIN, c.args);
        // Every bad command line exits with 6, the error goes to stderr, and the version banner
        // has already been printed to stdout.
        EXPECT_EQ(exitCode(p.wait()), 6) << c.args[0];
        EXPECT_EQ(p.err(), c.err);
        EXPECT_THAT(p.out(), StartsWith("kestrund v4.7.8\n"));
    }
}

TEST(KestrundProcessTest, ExitAfterStartLogsBothBanners) {
    // -u makes the server exit right after start-up; the output holds both banners and never
    // mentions a configuration.
    Process p(KESTRUND_BIN, {"-r", "stdout", "-u"});
    EXPECT_EQ(exitCode(p.wait()), 0);
    EXPECT_THAT(p.out(), HasSubstr("LOG_INFO    >>> Starting Kestrune USB Server v4.7.8 (Built: "));
    EXPECT_THAT(p.out(), HasSubstr("LOG_INFO    >>> Shutdown <<<\n"));
    EXPECT_THAT(p.out(), ::testing::Not(HasSubstr("configuration")));
}

TEST(KestrundProcessTest, UnreadableConfigurationExitsOne) {
    TempDir dir;
    Process p(KESTRUND_BIN, {"-r", "stdout", "-c", dir.path()});
    EXPECT_EQ(exitCode(p.wait()), 1);
    // stderr holds just the short failure text without a newline; the errno detail is in the log,
    // which goes to stdout.
    EXPECT_EQ(p.err(), "Failed to load configuration");
    EXPECT_THAT(p.out(),
                HasSubstr("Error 21 loading config file " + dir.path() + ", (Is a directory)"));
    EXPECT_THAT(p.out(), HasSubstr(">>> Shutdown <<<"));
}

// --- the test build on fixture machines ---

TEST(TestrootProcessTest, NoAcceptedInterfaceExitsNine) {
    // With the interface left out, only loopback's zero MAC is present, so loading the serial
    // number fails and the process exits with 9.
    FixtureMachine machine(false);
    TempDir dir;
    Process p(KESTRUND_TESTROOT_BIN, {"-r", "stdout", "-c", dir / "config.ini"}, {{machine.env()}});
    EXPECT_EQ(exitCode(p.wait()), 9);
    EXPECT_EQ(p.err(), "Failed to load serial number");
    EXPECT_THAT(p.out(), HasSubstr("LOG_ERR     Failed to load serial number\n"));
    EXPECT_THAT(p.out(), HasSubstr(">>> Shutdown <<<"));
}

TEST(TestrootProcessTest, StopSignalsWhileRunningExitZeroAndWriteTheConfigurationBack) {
    // A fresh machine and directory for each signal keep the second run from seeing the first
    // run's written-back file.
    for (int sig : {SIGTERM, SIGINT}) {
        FixtureMachine machine;
        TempDir dir;
        writeFile(dir / "config.ini", kIsolated + "Kept=1\n");
        Process p(KESTRUND_TESTROOT_BIN, {"-r", "stdout", "-c", dir / "config.ini"},
                  {{machine.env(), "KESTRUND_TEST_SET=Changed=yes"}});
        // The running line is waited for so the signal reaches the main loop, not start-up.
        ASSERT_TRUE(p.waitForOutput("Kestrune USB Server is running...press CTRL-C to stop\n"))
            << p.out() << p.err();
        kill(p.pid(), sig);
        EXPECT_EQ(exitCode(p.wait()), 0) << strsignal(sig);
        EXPECT_THAT(p.out(), HasSubstr("Stopping...\n"));
        EXPECT_THAT(p.out(), HasSubstr("LOG_INFO    >>> Shutdown <<<\n"));
        // The written file keeps the original pairs and adds Changed=yes after them, which shows
        // the store is written back on a stop signal.
        EXPECT_EQ(readFile(dir / "config.ini"), kIsolated + "Kept=1\nChanged=yes\n");
    }
}

TEST(TestrootProcessTest, StopSignalDuringStartUpIsNotLost) {
    FixtureMachine machine;
    TempDir dir;
    writeFile(dir / "config.ini", kIsolated);
    Process p(KESTRUND_TESTROOT_BIN, {"-r", "stdout", "-c", dir / "config.ini"},
              {{machine.env(), "KESTRUND_TEST_PAUSE_IN_STARTUP=1"}});
    // The test hook makes the process stop itself partway through start-up; waitStopped sees that
    // through WUNTRACED.
    ASSERT_TRUE(p.waitStopped());  // held in the middle of start-up
    kill(p.pid(), SIGTERM);
    // SIGTERM is sent first and stays pending while the process is stopped; SIGCONT then resumes
    // it, and start-up must still honour the earlier SIGTERM by exiting 0.
    kill(p.pid(), SIGCONT);
    EXPECT_EQ(exitCode(p.wait()), 0);
    EXPECT_THAT(p.out(), HasSubstr(">>> Shutdown <<<"));
}

TEST(TestrootProcessTest, FatalSignalLogsTheCrashAndEndsByThatSignal) {
    struct {
        int sig;
        const char* text;
    } cases[] = {{SIGSEGV, "Kestrune 4.7.8 caught signal 11 (Segmentation fault) and must exit."},
                 {SIGABRT, "Kestrune 4.7.8 caught signal 6 (Aborted) and must exit."}};
    for (const auto& c : cases) {
        FixtureMachine machine;
        TempDir dir;
        writeFile(dir / "config.ini", kIsolated);
        Process p(KESTRUND_TESTROOT_BIN, {"-r", "stdout", "-c", dir / "config.ini"},
                  {{machine.env()}});
        // Waiting for the running line ensures the crash handler is installed before the signal is
        // sent.
        ASSERT_TRUE(p.waitForOutput("press CTRL-C to stop\n"));
        kill(p.pid(), c.sig);
        int status = p.wait();
        // The crash text is logged, and the process must then end by the same signal rather than
        // by an exit code.
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), c.sig);
        EXPECT_THAT(p.out(), HasSubstr("LOG_ERR     " + std::string(c.text)));
        EXPECT_THAT(p.err(), HasSubstr(c.text));
    }
}

// -b on a ReadyNAS fixture: the parent exits 0 at once; the daemon child
// reports its own pid through NOTIFY_SOCKET, runs in "/" with umask 022, and
// on SIGTERM writes a relative -c configuration back where it was read.
TEST(TestrootProcessTest, DaemonDetaches) {
    // So that the daemon can be reaped here.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 && kestrun::testing::underEmulator()) {
        GTEST_SKIP() << "qemu-user does not emulate PR_SET_CHILD_SUBREAPER";
    }
    // The subreaper flag makes the detached daemon become the test process's child once the -b
    // parent exits, so waitpid below can reap it.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    FixtureMachine machine;
    writeFile(machine / "usr/bin/rn_nml", "");
    TempDir dir;
    writeFile(dir / "config.ini", kIsolated + "Kept=1\n");
    std::string notifyName = "@kestrund-process-test-" + std::to_string(getpid());
    UniqueFd receiver(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The '@' is skipped and sun_path[0] stays NUL from the zero init, giving the abstract
    // address; the length counts the '@' byte as that leading NUL.
    memcpy(addr.sun_path + 1, notifyName.data() + 1, notifyName.size() - 1);
    ASSERT_EQ(bind(receiver.get(), reinterpret_cast<sockaddr*>(&addr),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + notifyName.size())),
              0);

    // The working directory is dir and -c is relative, so the daemon, which moves to "/", must
    // still write back to dir/config.ini.
    Process parent(KESTRUND_TESTROOT_BIN, {"-b", "-r", dir / "log", "-c", "config.ini"},
                   {{machine.env(), "NOTIFY_SOCKET=" + notifyName, "KESTRUND_TEST_SET=Changed=yes"},
                    dir.path()});
    EXPECT_EQ(exitCode(parent.wait()), 0);

    pollfd pfd{receiver.get(), POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 30000), 1) << readFile(dir / "log");
    char buf[256];
    // One byte is kept in reserve and a received length of 0 is refused, so the message is a
    // non-empty string.
    ssize_t n = recv(receiver.get(), buf, sizeof buf - 1, 0);
    ASSERT_GT(n, 0);
    std::string message(buf, static_cast<size_t>(n));
    const std::string prefix = "STATUS=Successfully started\nREADY=1\nMAINPID=";
    ASSERT_THAT(message, StartsWith(prefix));
    // MAINPID is sent by the daemon child, so it must differ from the parent that was started.
    pid_t daemon = static_cast<pid_t>(std::stol(message.substr(prefix.size())));
    EXPECT_NE(daemon, parent.pid());
    // A check that fails below must not leave the detached daemon running;
    // once it is reaped here its pid is no longer ours to signal.
    bool reaped = false;
    // Its destructor runs on any early return from a failed ASSERT and kills and reaps the daemon
    // unless the loop below has already reaped it.
    struct Reaper {
        pid_t pid;
        const bool& reaped;
        ~Reaper() {
            if (reaped || pid <= 0) return;
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reaper{daemon, reaped};

    char cwd[256] = {};
    // readlink does not terminate the string; cwd is zeroed and read into one byte less than its
    // size, so it stays NUL-terminated.
    ASSERT_GT(readlink(("/proc/" + std::to_string(daemon) + "/cwd").c_str(), cwd, sizeof cwd - 1),
              0);
    EXPECT_STREQ(cwd, "/");
    EXPECT_THAT(readFile("/proc/" + std::to_string(daemon) + "/status"),
                HasSubstr("Umask:\t0022\n"));

    kill(daemon, SIGTERM);
    int status = -1;
    auto deadline = Clock::now() + kHang;
    // The loop polls every 20 ms until the daemon is reaped or kHang passes; status stays -1 on a
    // hang, and exitCode then does not give 0.
    while (!reaped && Clock::now() < deadline) {
        reaped = waitpid(daemon, &status, WNOHANG) == daemon;
        if (!reaped) usleep(20000);
    }
    EXPECT_EQ(exitCode(status), 0);
    EXPECT_EQ(readFile(dir / "config.ini"), kIsolated + "Kept=1\nChanged=yes\n");
    std::string log = readFile(dir / "log");
    // The parent logs the start-up banner only; the stop banner is the child's.
    auto count = [&log](const std::string& s) {
        size_t c = 0;
        // Every occurrence counts: the next search starts one byte past the last match.
        for (size_t pos = log.find(s); pos != std::string::npos; pos = log.find(s, pos + 1)) ++c;
        return c;
    };
    EXPECT_EQ(count(">>> Starting"), 1u);
    EXPECT_EQ(count(">>> Shutdown <<<"), 1u);
}

TEST(TestrootProcessTest, PrivilegeCheckForOtherUsers) {
    // Switching to uid 65534 needs root; without it the test is skipped.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start the server as another user";
    const uid_t nobody = 65534;
    {
        FixtureMachine machine;
        // With no usbfs node the non-root user needs privilege, so start-up stops with exit 2 and
        // the sudo hint.
        std::filesystem::remove(machine / "dev/bus/usb/001/001");
        Process p(KESTRUND_TESTROOT_BIN, {"-c", "/dev/null"}, {{machine.env()}, "/", nobody});
        EXPECT_EQ(exitCode(p.wait()), 2);
        EXPECT_EQ(p.err(), "Permission denied, did you run with sudo?\n");
    }
    {
        FixtureMachine machine;  // the node is open to all users: no root needed
        // The fixture root and the config file are opened up so that the user 65534 can reach and
        // read them.
        chmod(machine.path().c_str(), 0755);
        writeFile(machine / "config.ini", kIsolated);
        chmod((machine / "config.ini").c_str(), 0644);
        Process p(KESTRUND_TESTROOT_BIN, {"-c", machine / "config.ini"},
                  {{machine.env()}, "/", nobody});
        ASSERT_TRUE(p.waitForOutput("press CTRL-C to stop\n")) << p.err();
        kill(p.pid(), SIGTERM);
        EXPECT_EQ(exitCode(p.wait()), 0);
    }
}

}  // namespace
}  // namespace kestrun
