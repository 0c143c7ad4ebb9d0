// What an idle server and each idle client cost, from outside, against the
// real kestrund binary: how often its threads wake (voluntary context
// switches of every thread over a window), how much address space a client
// takes, and how long SIGTERM takes to end it. The bounds are generous: they
// fail a server that polls, gives each client megabytes of stack, or stops
// one thread after another at their time-outs, never a slow host. The
// clients answer their pings, which is all the protocol asks of an idle one.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/net/server_process.h"
#include "tests/support/proc_files.h"
#include "tests/support/sanitized.h"
#include "tests/testclient/kestrund_process.h"
#include "tests/testclient/test_client.h"

namespace kestrun {
namespace {

using namespace kestrun::testing;

// The wake-ups of every thread of pid so far; threads that ended take theirs
// along, so only a window in which none ends is measured.
long voluntarySwitches(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return -1;
    long total = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string text;
        if (readProcFile(dir + "/" + e->d_name + "/status", &text) != 1) continue;
        size_t at = text.find("\nvoluntary_ctxt_switches:");
        if (at != std::string::npos) total += strtol(text.c_str() + at + 25, nullptr, 10);
    }
    closedir(d);
    return total;
}

// Whether pid runs under qemu-user (a cross build's tests): the address space
// the kernel shows is then the emulator's.
bool serverUnderEmulator(pid_t pid) {
    char target[256] = {};
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    if (readlink(link.c_str(), target, sizeof target - 1) <= 0) return false;
    const char* name = strrchr(target, '/');
    return strncmp(name != nullptr ? name + 1 : target, "qemu-", 5) == 0;
}

// Answers the pings of many clients from one thread, so that the test adds
// one thread, not one per client.
class Pinger {
  public:
    explicit Pinger(std::vector<std::unique_ptr<TestClient>>* clients)
        : thread_([this, clients] {
              while (!stop_.load()) {
                  std::vector<pollfd> fds;
                  for (auto& c : *clients) fds.push_back({c->fd(), POLLIN, 0});
                  if (poll(fds.data(), fds.size(), 100) <= 0) continue;
                  for (size_t i = 0; i < fds.size(); ++i) {
                      if (fds[i].revents != 0 && !(*clients)[i]->keepAlive(20)) closed_ = true;
                  }
              }
          }) {}
    ~Pinger() {
        stop_ = true;
        thread_.join();
    }
    bool closed() const { return closed_.load(); }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> closed_{false};
    std::thread thread_;
};

class IdleCostTest : public ServerProcessTest {
  protected:
    IdleCostTest() : ServerProcessTest("kestrund-idle-") {}

    // Connects clients until there are n, answering the pings of those
    // already there meanwhile (a loaded host accepts slowly).
    void connectUpTo(size_t n) {
        while (clients_.size() < n) {
            auto c = client();
            ASSERT_TRUE(c->fd() >= 0);
            for (auto& other : clients_) other->keepAlive(0);
            clients_.push_back(std::move(c));
        }
        ASSERT_TRUE(server_->waitForLog("connected as connection", 30000, static_cast<int>(n)));
    }
    // The server's wake-ups a second over a window while its clients idle.
    double wakeupsPerSecond(int windowMs) {
        Pinger pinger(&clients_);
        // The window opens once the new connections' threads have started
        // and gone to sleep: their first waits are no idle cost.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const long before = voluntarySwitches(server_->pid());
        const int64_t start = nowMs();
        std::this_thread::sleep_for(std::chrono::milliseconds(windowMs));
        const long after = voluntarySwitches(server_->pid());
        const double seconds = static_cast<double>(nowMs() - start) / 1000;
        EXPECT_FALSE(pinger.closed()) << "the server dropped an idle client\n" << server_->log();
        return static_cast<double>(after - before) / seconds;
    }

    std::vector<std::unique_ptr<TestClient>> clients_;
};

// Idle, then with 1 and 100 clients that only answer pings: the idle server
// wakes less than 3 times a second in all, and each client adds little more
// than what its pings need (one out, one pong in, every PingInterval of 4 s:
// about 0.5 a second) and little address space. A server that polls wakes
// several times a second per thread; one with the system's default stacks
// adds 40 MiB a client. A sanitizer's runtime runs a thread of its own that
// wakes by itself, so there only what the clients add is bounded.
TEST_F(IdleCostTest, IdleServerAndIdleClientsSleep) {
    constexpr double kMaxIdle = 3;
    constexpr double kMaxPerClient = 2;
    // The pings every PingInterval are the cost measured; a long PingTimeout
    // keeps a client whose pong an emulated, loaded test is slow to send.
    server_->config["PingTimeout"] = "60";
    start();
    const pid_t pid = server_->pid();
    const long idleSize = procStatusField(pid, "VmSize");
    double idle = 0;
    for (size_t n : {size_t{0}, size_t{1}, size_t{100}}) {
        connectUpTo(n);
        const double rate = wakeupsPerSecond(8000);
        printf("[ figures ] %zu clients: %.2f wake-ups a second, threads %ld, VmSize %ld KiB\n", n,
               rate, procStatusField(pid, "Threads"), procStatusField(pid, "VmSize"));
        if (n == 0) {
            idle = rate;
            if (!kSanitized) {
                EXPECT_LE(rate, kMaxIdle) << "idle";
            }
        } else {
            EXPECT_LE((rate - idle) / static_cast<double>(n), kMaxPerClient) << n << " clients";
        }
    }
    // Every client has its threads (a 32-bit server that ran out of address
    // space would have dropped those it could not start) and 2 MiB at most.
    for (auto& c : clients_) EXPECT_TRUE(c->keepAlive(0)) << "a client was dropped";
    const double perClientMiB =
        static_cast<double>(procStatusField(pid, "VmSize") - idleSize) / 1024 / clients_.size();
    printf("[ figures ] address space per client: %.2f MiB\n", perClientMiB);
    // A sanitizer's shadow is not the server's, nor under qemu-user the
    // emulator's own resources for each guest thread.
    if (!kSanitized && !serverUnderEmulator(pid)) {
        EXPECT_LE(perClientMiB, 2.0);
    }
    EXPECT_EQ(server_->log().find("could not be started"), std::string::npos) << server_->log();
}

// SIGTERM to exit, idle and with 100 clients: every thread sees its stop at
// once, so the whole ordered shutdown takes a fraction of a second; the
// removals, one at a time, each wake a few threads, which a loaded host runs
// late. A thread that polled its stop flag once a second would make the idle
// stop take seconds, a connection's thread that did so each removal.
TEST_F(IdleCostTest, StopIsPrompt) {
    struct Case {
        size_t clients;
        int64_t maxMs;
    } cases[] = {{0, 1000}, {100, 2000}};
    for (const Case& c : cases) {
        const std::string runDir = dir_ + "/" + std::to_string(c.clients);
        std::filesystem::create_directory(runDir);
        clients_.clear();
        server_ = std::make_unique<KestrundProcess>(runDir);
        start();
        connectUpTo(c.clients);
        const int64_t start = nowMs();
        EXPECT_EQ(server_->stop(), 0);
        const int64_t took = nowMs() - start;
        printf("[ figures ] %zu clients: SIGTERM to exit %lld ms\n", c.clients,
               static_cast<long long>(took));
        EXPECT_LE(took, kSanitized ? 5 * c.maxMs : c.maxMs) << c.clients << " clients";
        EXPECT_NE(server_->log().find(">>> Shutdown <<<"), std::string::npos);
    }
}

}  // namespace
}  // namespace kestrun
