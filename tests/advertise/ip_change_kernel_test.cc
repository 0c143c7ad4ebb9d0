// The address watcher against the real kernel, in a network namespace of the
// test's own (unshared by one thread, gone when that thread ends).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "advertise/ip_change_monitor.h"
#include "core/mutex.h"
#include "core/unique_fd.h"
#include "tests/support/wait.h"

namespace kestrun {
namespace {

using testing::waitFor;

// Converts dotted text to s_addr in network byte order, the form the expectations compare against
// the watcher's AddressEvent values.
uint32_t ip(const char* text) {
    in_addr a;
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

class WatcherInNamespace : public ::testing::Test {
  protected:
    void SetUp() override {
        // Creating a namespace and veth links needs root, so other users skip instead of failing.
        if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
        thread_ = std::thread([this] { body(); });
        // Commands sent before the watcher is listening would be missed, so each test starts only
        // after the readiness callback fires or set-up fails.
        ASSERT_TRUE(waitFor([&] { return listening_.load() || failed_.load(); }));
        ASSERT_FALSE(failed_.load()) << "namespace set-up failed";
    }
    void TearDown() override {
        // The watcher loop polls stop_, so joining waits for it to leave before the fixture is
        // destroyed.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

    void body() {
        // The namespace belongs to this thread, not the process, so inNs and watcherPort reach it
        // through /proc/<pid>/task/<tid>.
        tid_ = static_cast<pid_t>(syscall(SYS_gettid));
        if (unshare(CLONE_NEWNET) != 0) {
            failed_ = true;
            return;
        }
        // Children of this thread start in its namespace.
        if (system("ip link add d0 type veth peer name d1 && ip link set d1 up && ip link set d0 "
                   "up && "
                   "ip addr add 10.88.0.1/24 dev d0") != 0) {
            failed_ = true;
            return;
        }
        // Read inside the namespace, since the expectations use d0's index there.
        ifIndex_ = if_nametoindex("d0");
        // Blocks until stop_; events come from the watcher thread, so they are appended under mu_.
        IpChangeMonitor::ipChangeMonitorThread(
            stop_,
            [this](const AddressEvent& e) {
                MutexLock l(&mu_);
                events_.push_back(e);
            },
            [this] { listening_ = true; });
    }

    // Runs a shell command inside the namespace.
    void inNs(const std::string& cmd) {
        // The command is wrapped in single quotes, so it must contain none of its own.
        std::string full = "nsenter --net=/proc/" + std::to_string(getpid()) + "/task/" +
                           std::to_string(tid_) + "/ns/net -- sh -c '" + cmd + "'";
        ASSERT_EQ(system(full.c_str()), 0) << cmd;
    }
    size_t eventCount() {
        MutexLock l(&mu_);
        return events_.size();
    }
    // Returns a copy taken under the lock, because the watcher thread may still append.
    std::vector<AddressEvent> events() {
        MutexLock l(&mu_);
        return events_;
    }

    std::thread thread_;
    pid_t tid_ = 0;
    uint32_t ifIndex_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> listening_{false};
    std::atomic<bool> failed_{false};
    Mutex mu_;
    std::vector<AddressEvent> events_ GUARDED_BY(mu_);
};

TEST_F(WatcherInNamespace, OnlyNewIpv4PairsAreReported) {
    // Repeats of an address the interface has, IPv6 and removals: silent.
    inNs("ip addr change 10.88.0.1/24 dev d0 valid_lft 300 preferred_lft 300");
    inNs("ip addr replace 10.88.0.1/24 dev d0");
    inNs("ip -6 addr add fd00::1/64 dev d0 nodad");
    inNs("ip addr add 10.88.0.3/24 dev d0 && ip addr del 10.88.0.3/24 dev d0");
    // The kernel delivers in order: once this one is seen, the ones above
    // were read too.
    inNs("ip addr add 10.88.0.2/24 dev d0");
    ASSERT_TRUE(waitFor([&] { return eventCount() >= 2; }));
    // The delete forgets the pair, so adding it again counts as new and gives the third event.
    inNs("ip addr del 10.88.0.2/24 dev d0 && ip addr add 10.88.0.2/24 dev d0");
    ASSERT_TRUE(waitFor([&] { return eventCount() >= 3; }));
    EXPECT_EQ(events(), (std::vector<AddressEvent>{{true, ifIndex_, ip("10.88.0.3")},
                                                   {true, ifIndex_, ip("10.88.0.2")},
                                                   {true, ifIndex_, ip("10.88.0.2")}}));
}

// The watcher's netlink port, from the namespace's socket table: the route
// socket subscribed to the IPv4 address group.
uint32_t watcherPort(pid_t tid) {
    // The thread's namespace table under /proc lists each netlink socket as socket, protocol, port
    // and group mask.
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/net/netlink");
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string sk;
        int proto = -1;
        uint32_t port = 0;
        std::string groups;
        f >> sk >> proto >> port >> groups;
        if (proto == NETLINK_ROUTE && groups == "00000010") return port;
    }
    // Zero means no such socket was found, which the caller asserts against.
    return 0;
}

TEST_F(WatcherInNamespace, MessagesFromOtherProcessesAreIgnored) {
    uint32_t port = watcherPort(tid_);
    ASSERT_NE(port, 0u);
    // A forged "new address" sent straight to the watcher's port.
    std::thread forger([&] {
        // setns changes only the calling thread, so the forger joins the namespace on its own
        // thread and its socket is created there.
        std::string path = "/proc/self/task/" + std::to_string(tid_) + "/ns/net";
        UniqueFd ns(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(ns.valid());
        ASSERT_EQ(setns(ns.get(), CLONE_NEWNET), 0);
        UniqueFd s(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
        ASSERT_TRUE(s.valid());
        uint8_t msg[] = {0x20,    0,  0, 0, RTM_NEWADDR, 0, 0, 0, 0, 0, 0,         0, 0,  0,  0, 0,
                         AF_INET, 24, 0, 0, 1,           0, 0, 0, 8, 0, IFA_LOCAL, 0, 10, 66, 6, 6};
        sockaddr_nl to{};
        to.nl_family = AF_NETLINK;
        // Unicast to the watcher's port, so the message reaches that socket directly rather than
        // through a group.
        to.nl_pid = port;
        ASSERT_EQ(sendto(s.get(), msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(sizeof msg));
    });
    forger.join();
    inNs("ip addr add 10.88.0.5/24 dev d0");
    ASSERT_TRUE(waitFor([&] { return eventCount() >= 1; }));
    // Only the real address may appear; the forged message must produce no event.
    EXPECT_EQ(events(), (std::vector<AddressEvent>{{true, ifIndex_, ip("10.88.0.5")}}));
}

}  // namespace
}  // namespace kestrun
