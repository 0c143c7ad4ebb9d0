// Connections coming and going against the real kestrund binary: removals
// racing the replies written to the connections removed, the bound that the
// descriptor limit sets on connections, and the listener's port setting. The
// sanitizer builds run these too: a report there fails the server's exit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/net/server_process.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "tests/testclient/kestrund_process.h"
#include "tests/testclient/test_client.h"

namespace kestrun {
namespace {

using namespace kestrun::testing;

constexpr uint8_t kRename = 40;

class ConnectionChurnTest : public ServerProcessTest {
  protected:
    ConnectionChurnTest() : ServerProcessTest("kestrund-churn-") {}
    // Started under a small descriptor limit, which leaves it few places.
    void startWithDescriptors(rlim_t descriptors) {
        rlimit before{};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
        rlimit low{descriptors, before.rlim_max};
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        const bool started = server_->start(KESTRUND_BINARY);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
        ASSERT_TRUE(started) << server_->log();
    }
    // A client from the loopback address 127.0.0.<last>; not connected when
    // the server refused the connect itself.
    std::unique_ptr<TestClient> clientFrom(uint32_t last) {
        auto c = std::make_unique<TestClient>();
        int fd = connectToLoopback(server_->port(), INADDR_LOOPBACK - 1 + last);
        if (fd >= 0) c->adopt(fd);
        return c;
    }
};

size_t closedCount(const std::vector<std::unique_ptr<TestClient>>& clients);

bool closedNow(const TestClient& c) {
    pollfd p{c.fd(), POLLIN, 0};
    char byte;
    return poll(&p, 1, 0) == 1 && recv(c.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

// Each rename is broadcast from a pool thread, which writes the message to
// every connection itself while nothing is queued before it; meanwhile the
// watchdog has silent clients removed.
TEST_F(ConnectionChurnTest, RemovalsWhileBroadcastsAreWrittenToTheRemoved) {
    // The renamers, overdue at every tick, are kept by their own traffic.
    server_->config["PingInterval"] = "1";
    server_->config["PingTimeout"] = "2";
    start();
    std::atomic<bool> done{false};
    std::vector<std::thread> renamers;
    for (int r = 0; r < 4; ++r) {
        renamers.emplace_back([&, r] {
            // Each rename is followed by an echo and its answer, which come
            // once the rename has been handled: a pace the server keeps up
            // with. A renamer the server removed comes back.
            while (!done.load()) {
                TestClient c;
                if (!c.connect("127.0.0.1", server_->port())) return;
                for (uint32_t i = 0; !done.load(); ++i) {
                    const Context echo{static_cast<uint32_t>(r), i, 0, 0, 0};
                    if (!c.send(kRename,
                                "churn" + std::to_string(r) + "-" + std::to_string(i % 50)) ||
                        !c.send(2, "", echo) || !c.waitFor(17, echo, 20000)) {
                        break;
                    }
                    while (c.read(0)) {
                    }
                }
            }
        });
    }
    for (int round = 0; round < 2; ++round) {
        std::vector<std::unique_ptr<TestClient>> silent;
        for (int i = 0; i < 40; ++i) {
            silent.push_back(client());
            silent.back()->autoPong = false;
        }
        for (auto& c : silent) EXPECT_TRUE(c->waitClosed(30000)) << "round " << round;
    }
    done.store(true);
    for (std::thread& t : renamers) t.join();
    EXPECT_TRUE(server_->waitForLog("(reason:timeout)", 15000, 80));
    EXPECT_EQ(server_->stop(), 0);
}

// Started under a small descriptor limit: clients beyond what it leaves room
// for (all from one address) are closed at once, so the limit itself is
// never reached, and a client that leaves makes room at once, long before its
// silence would have it removed.
TEST_F(ConnectionChurnTest, ClientsBeyondTheDescriptorBoundAreRefusedAndLeaversMakeRoom) {
    server_->config["PingTimeout"] = "120";
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit low{96, before.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    const bool started = server_->start(KESTRUND_BINARY);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
    ASSERT_TRUE(started) << server_->log();

    std::vector<std::unique_ptr<TestClient>> served;
    bool refused = false;
    for (int i = 0; i < 200 && !refused; ++i) {
        auto c = client();
        if (c->hello("c" + std::to_string(i))) {
            served.push_back(std::move(c));
        } else {
            refused = true;
        }
    }
    ASSERT_TRUE(refused) << served.size() << " clients served under a limit of 96";
    EXPECT_GT(served.size(), 8u);
    EXPECT_TRUE(server_->waitForLog("Warning, refusing a client from 127.0.0.1: "));
    EXPECT_EQ(server_->log().find("accepting a new socket"), std::string::npos);

    for (int i = 0; i < 4; ++i) {
        served.back()->close();
        served.pop_back();
    }
    EXPECT_TRUE(server_->waitForLog("(reason:remotely disconnected)", 15000, 4));
    auto late = client();
    EXPECT_TRUE(late->hello("late")) << server_->log().substr(0, 4000);
    for (auto& c : served) EXPECT_TRUE(c->send(2, "", {1, 2, 3, 4, 5}));
    EXPECT_TRUE(served.front()->waitFor(17, Context{1, 2, 3, 4, 5}));
    EXPECT_EQ(server_->stop(), 0);
}

// One address takes every place; a client from another address is still
// served, and the holder gives up its idlest connection, removed the ordinary
// way.
// A newcomer from the holder's address is refused as before.
TEST_F(ConnectionChurnTest, OneAddressHoldingEveryPlaceGivesOneUpToAnother) {
    server_->config["PingTimeout"] = "120";
    startWithDescriptors(96);
    std::vector<std::unique_ptr<TestClient>> held;
    for (int i = 0; i < 200; ++i) {
        auto c = clientFrom(2);
        if (!c->hello("holder" + std::to_string(i))) break;
        held.push_back(std::move(c));
    }
    ASSERT_GT(held.size(), 8u);
    ASSERT_LT(held.size(), 200u) << "no bound under a limit of 96";
    EXPECT_TRUE(server_->waitForLog("Warning, refusing a client from 127.0.0.2: "));

    auto other = clientFrom(3);
    EXPECT_TRUE(other->hello("other")) << server_->log().substr(0, 4000);
    EXPECT_TRUE(server_->waitForLog("gives way to a client from 127.0.0.3"));
    EXPECT_TRUE(server_->waitForLog("(reason:gave way to another address)"));
    EXPECT_TRUE(waitFor([&] {
        size_t closed = 0;
        for (const auto& c : held) closed += closedNow(*c) ? 1 : 0;
        return closed == 1;
    })) << server_->log().substr(0, 4000);
    // The one heard from least lately (the first: none has sent anything
    // since its hello) went; the rest are still served.
    EXPECT_TRUE(closedNow(*held.front()));
    EXPECT_TRUE(held.back()->send(2, "", {1, 2, 3, 4, 5}));
    EXPECT_TRUE(held.back()->waitFor(17, Context{1, 2, 3, 4, 5}));
    EXPECT_FALSE(clientFrom(2)->hello("one more"));
    EXPECT_EQ(server_->stop(), 0);
}

// Connections that come, say hello and leave, from many addresses and far
// faster than a watchdog ticks, hold no place once their peers have gone:
// a client from another address is served throughout, and afterwards every
// one of them is removed.
TEST_F(ConnectionChurnTest, ChurnLeavesNoClosedConnectionInAPlace) {
    server_->config["PingTimeout"] = "120";
    startWithDescriptors(96);
    std::atomic<bool> done{false};
    std::atomic<int> churned{0};
    std::vector<std::thread> churners;
    for (uint32_t t = 0; t < 4; ++t) {
        churners.emplace_back([&, t] {
            for (uint32_t i = 0; !done.load() && i < 100; ++i) {
                TestClient c;
                int fd =
                    connectToLoopback(server_->port(), INADDR_LOOPBACK + 10 + (i * 4 + t) % 200);
                if (fd < 0) continue;
                c.adopt(fd);
                if (c.hello("churn")) churned.fetch_add(1);
            }
        });
    }
    // The server's descriptors, sampled throughout: leavers give theirs
    // back, so the churn never eats into the reserve the rest of the server
    // needs (a descriptor limit reached shows as "Error 24" at accept, and
    // as uuids and interface names that cannot be read).
    const std::string fds = "/proc/" + std::to_string(server_->pid()) + "/fd";
    std::atomic<int> mostFds{0};
    std::thread sampler([&] {
        while (!done.load()) {
            const int n = countEntries(fds);
            if (n > mostFds.load()) mostFds.store(n);
            std::this_thread::yield();
        }
    });
    int served = 0;
    for (int i = 0; i < 10; ++i) {
        if (!waitFor([&] { return churned.load() >= 35 * (i + 1) || churned.load() >= 370; })) {
            ADD_FAILURE() << "the churn stalled at " << churned.load();
            break;
        }
        if (clientFrom(3)->hello("beside the churn")) ++served;
    }
    done.store(true);
    for (std::thread& t : churners) t.join();
    sampler.join();
    EXPECT_EQ(served, 10);
    // 48 places of 96: a margin for the listener, the log and a refused
    // client's moment, far below the limit.
    EXPECT_LT(mostFds.load(), 80) << "descriptors in use at the most";
    EXPECT_EQ(server_->log().find("accepting a new socket"), std::string::npos);
    // Every one that was added has been removed.
    const std::string log = server_->log();
    size_t added = 0;
    for (size_t at = log.find(" connected as connection "); at != std::string::npos;
         at = log.find(" connected as connection ", at + 1)) {
        ++added;
    }
    EXPECT_TRUE(server_->waitForLog("successfully removed", 30000, static_cast<int>(added)));
    auto late = clientFrom(3);
    EXPECT_TRUE(late->hello("after the churn"));
    EXPECT_EQ(server_->stop(), 0);
}

size_t closedCount(const std::vector<std::unique_ptr<TestClient>>& clients) {
    size_t closed = 0;
    for (const auto& c : clients) closed += closedNow(*c) ? 1 : 0;
    return closed;
}

// Every place is held by an address of its own, one each, as a LAN or a NAT
// pool holds them: a client from an address that holds none is still served,
// the idlest connection giving way, and an address that holds one gets no
// second.
TEST_F(ConnectionChurnTest, EqualSharesLockNoNewcomerOut) {
    // No ping reaches the held clients, which do not read: a close is told
    // by an empty stream, and on a slow machine (an emulator) the 256 hellos
    // take longer than a PingInterval.
    server_->config["PingInterval"] = "60";
    server_->config["PingTimeout"] = "120";
    // 256 places.
    startWithDescriptors(512);
    std::vector<std::unique_ptr<TestClient>> held;
    for (uint32_t a = 0; a < 256; ++a) {
        auto c = clientFrom(10 + a);
        ASSERT_TRUE(c->hello("equal" + std::to_string(a))) << a << server_->log().substr(0, 4000);
        held.push_back(std::move(c));
    }
    EXPECT_FALSE(clientFrom(10)->hello("a second one")) << "the places are not all taken";
    std::vector<std::unique_ptr<TestClient>> newcomers;
    for (uint32_t a = 0; a < 10; ++a) {
        newcomers.push_back(clientFrom(1000 + a));
        EXPECT_TRUE(newcomers.back()->hello("newcomer" + std::to_string(a))) << a;
    }
    EXPECT_TRUE(server_->waitForLog("(reason:gave way to another address)", 15000, 10));
    EXPECT_TRUE(waitFor([&] { return closedCount(held) == 10; }))
        << closedCount(held) << "\n"
        << server_->log().substr(server_->log().size() > 6000 ? server_->log().size() - 6000 : 0);
    // The first ten, heard from least lately.
    for (size_t i = 0; i < 10; ++i) EXPECT_TRUE(closedNow(*held[i])) << i;
    EXPECT_TRUE(newcomers.front()->send(2, "", {1, 2, 3, 4, 5}));
    EXPECT_TRUE(newcomers.front()->waitFor(17, Context{1, 2, 3, 4, 5}));
    EXPECT_EQ(server_->stop(), 0);
}

// A network namespace of this thread's own, whose lo holds the given IPv6
// addresses; the thread's namespace is given back at the end.
class Ipv6Loopback {
  public:
    explicit Ipv6Loopback(const std::vector<std::string>& addresses) {
        own_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (own_ < 0 || unshare(CLONE_NEWNET) != 0) return;
        std::string command = "ip link set lo up";
        for (const std::string& a : addresses)
            command += " && ip -6 addr add " + a + "/64 dev lo nodad";
        ok_ = system(command.c_str()) == 0;
    }
    ~Ipv6Loopback() {
        if (own_ >= 0) {
            (void)setns(own_, CLONE_NEWNET);
            ::close(own_);
        }
    }
    bool ok() const { return ok_; }

  private:
    int own_ = -1;
    bool ok_ = false;
};

// With SLAAC every host of a LAN shares its /64: each host is a client of its
// own. One host takes every place; another host of the same /64 is served,
// and the first gives one up, as for any other address.
TEST_F(ConnectionChurnTest, HostsOfOneIpv6NetworkAreClientsOfTheirOwn) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    Ipv6Loopback lan({"fd00:6::1", "fd00:6::2", "fd00:6::3"});
    ASSERT_TRUE(lan.ok());
    server_->config["PingTimeout"] = "120";
    server_->config["NetworkInterface"] = "fd00:6::1";
    startWithDescriptors(96);
    auto from = [&](const std::string& host) {
        auto c = std::make_unique<TestClient>();
        EXPECT_TRUE(c->connect("fd00:6::1", server_->port(), 10000, host)) << host;
        return c;
    };
    std::vector<std::unique_ptr<TestClient>> held;
    for (int i = 0; i < 200; ++i) {
        auto c = from("fd00:6::2");
        if (!c->hello("holder" + std::to_string(i))) break;
        held.push_back(std::move(c));
    }
    ASSERT_GT(held.size(), 8u);
    ASSERT_LT(held.size(), 200u) << "no bound under a limit of 96";
    EXPECT_TRUE(server_->waitForLog("Warning, refusing a client from fd00:6::2: "));
    auto other = from("fd00:6::3");
    EXPECT_TRUE(other->hello("another host of the LAN")) << server_->log().substr(0, 4000);
    EXPECT_TRUE(server_->waitForLog("gives way to a client from fd00:6::3"));
    EXPECT_TRUE(waitFor([&] { return closedCount(held) == 1; })) << closedCount(held);
    EXPECT_EQ(server_->stop(), 0);
}

TEST_F(ConnectionChurnTest, APortSettingOutOfRangeOpensNoListener) {
    server_->config["TCPPort"] = "238310";
    EXPECT_FALSE(server_->start(KESTRUND_BINARY));
    ASSERT_TRUE(WIFEXITED(server_->exitStatus())) << server_->exitStatus();
    EXPECT_EQ(WEXITSTATUS(server_->exitStatus()), 5);
    const std::string log = server_->log();
    EXPECT_NE(log.find("calling getaddrinfo for 127.0.0.1:238310"), std::string::npos) << log;
    EXPECT_EQ(log.find("Listening on"), std::string::npos) << log;
}

}  // namespace
}  // namespace kestrun
