// Connections coming and going against the real kestrund binary: removals
// racing the replies written to the connections removed, the bound that the
// descriptor limit sets on connections, and the listener's port setting. The
// sanitizer builds run these too: a report there fails the server's exit.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/net/server_process.h"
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
};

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
// for are closed at once, so the limit itself is never reached, and a client
// that leaves makes room a watchdog tick later, long before its silence
// would have it removed.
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
