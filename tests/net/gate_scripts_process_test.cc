// Through the real kestrund binary: clients whose gated requests wait for a
// long script leave, or the server stops, and nobody waits for the scripts;
// a host that piles up renames whose script hangs holds only its own share
// of the script pool.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/net/server_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "tests/testclient/kestrund_process.h"
#include "tests/testclient/test_client.h"

namespace kestrun {
namespace {

using namespace kestrun::testing;

class GateScriptsProcessTest : public ServerProcessTest {
  protected:
    GateScriptsProcessTest() : ServerProcessTest("kestrund-gates-") {}

    // Marks that the client's gate runs, then waits far longer than any test.
    std::string gate() const { return "echo $$ >> " + dir_ + "/gate-$CLIENT_ID$; sleep 600"; }
    bool gateRuns(const std::string& clientId) const {
        return waitFor([&] { return !readFile(dir_ + "/gate-" + clientId).empty(); });
    }
    // Kills what the gates of clientId left running (after a failure: the
    // scripts still sleep, so their numbers are still theirs).
    void endGatesOf(const std::string& clientId) const {
        std::istringstream pids(readFile(dir_ + "/gate-" + clientId));
        for (pid_t pid; pids >> pid;) kill(-pid, SIGKILL);
    }
    size_t removals(uint16_t id) const {
        std::string text = server_->log();
        std::string line = "Connection " + std::to_string(id) + " successfully removed";
        size_t n = 0;
        for (size_t p = text.find(line); p != std::string::npos; p = text.find(line, p + 1)) ++n;
        return n;
    }
};

TEST_F(GateScriptsProcessTest, LeavingClientsGatesHoldNoRemovalAndNoShutdown) {
    server_->config["PingInterval"] = "1";
    server_->config["PingTimeout"] = "5";
    for (const char* key : {"OnAddReverseClient", "OnRemoveReverseClient", "OnDeviceUnignore"}) {
        server_->config[key] = gate();
    }
    start();
    struct Gated {
        const char* clientId;
        uint8_t type;
        const char* text;
    };
    const Gated gated[] = {
        {"leaves62", 62, "somehost"},
        {"leaves63", 63, "somehost"},
        {"leaves80", 80, "46d/c52b"},
    };
    // Each sends its gated request and is never read from again, so it
    // answers no ping: the watchdog removes it while its gate still runs.
    std::vector<std::unique_ptr<TestClient>> leaving;
    auto stays = client();
    ASSERT_TRUE(stays->hello("stays"));
    {
        PingAnswerer answering(stays.get());
        for (const Gated& g : gated) {
            leaving.push_back(client());
            ASSERT_TRUE(leaving.back()->hello(g.clientId));
            ASSERT_TRUE(leaving.back()->send(g.type, g.text));
            EXPECT_TRUE(gateRuns(g.clientId)) << g.clientId;
        }
    }
    // The other client is answered as when it is alone, then its own gate
    // runs while the server is stopped.
    ASSERT_TRUE(stays->send(2, "", {4, 4, 4, 4, 4}));
    EXPECT_TRUE(stays->waitFor(17, Context{4, 4, 4, 4, 4}));
    {
        PingAnswerer answering(stays.get());
        // Removed one after another on the one DeviceManager thread, each
        // within the watchdog's seconds, not the scripts' minutes.
        for (size_t i = 0; i < leaving.size(); ++i) {
            EXPECT_TRUE(leaving[i]->waitClosed(60000)) << gated[i].clientId;
        }
        EXPECT_FALSE(answering.closed());
    }
    // No ended gate edited the list.
    ASSERT_TRUE(stays->send(64, ""));
    auto list = stays->waitFor(65);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->payload, std::vector<uint8_t>(1, 0));
    ASSERT_TRUE(stays->send(62, "otherhost"));
    int status;
    {
        PingAnswerer answering(stays.get());
        EXPECT_TRUE(gateRuns("stays"));
        status = server_->stop(60000);
    }
    EXPECT_EQ(status, 0) << "the server did not stop while a gate script ran";
    if (HasFailure()) {
        for (const Gated& g : gated) endGatesOf(g.clientId);
        endGatesOf("stays");
    }

    // Connection 1 stays; 2 to 4 leave. Each is logged removed once, the
    // leaving ones for their silence.
    EXPECT_NE(server_->log().find("Connection 1 successfully removed (reason:server shutdown)"),
              std::string::npos)
        << server_->log();
    for (uint16_t id = 1; id <= 4; ++id) EXPECT_EQ(removals(id), 1u) << id << server_->log();
    for (uint16_t id = 2; id <= 4; ++id) {
        EXPECT_NE(server_->log().find("Connection " + std::to_string(id) +
                                      " successfully removed (reason:timeout)"),
                  std::string::npos)
            << id;
    }
}

// One host's renames (from several connections) wait behind its own: a
// client from another address has its connect and disconnect scripts run and
// its rename made as when it is alone, and the server stops without waiting
// for the renames that hang or wait.
TEST_F(GateScriptsProcessTest, RenameFloodFromOneHostLeavesOthersScriptsAlone) {
    server_->config["OnServerRename"] =
        "echo $$ >> " + dir_ +
        "/rename-$CLIENT_IP$; case $CLIENT_IP$ in 127.0.0.1) sleep 600;; esac; exit 1";
    server_->config["onClientConnect"] = "echo $CLIENT_IP$ >> " + dir_ + "/connected";
    server_->config["onClientDisconnect"] = "echo $CLIENT_IP$ >> " + dir_ + "/disconnected";
    start();
    auto lines = [&](const std::string& file, const std::string& line) {
        std::istringstream text(readFile(dir_ + "/" + file));
        size_t n = 0;
        for (std::string l; std::getline(text, l);) n += l == line;
        return n;
    };
    // 4 connections, 75 renames each: more than the pool runs and queues.
    std::vector<std::unique_ptr<TestClient>> flood;
    for (int i = 0; i < 4; ++i) {
        flood.push_back(client("127.0.0.1"));
        ASSERT_TRUE(flood.back()->hello("flood" + std::to_string(i)));
        std::vector<uint8_t> many;
        for (int n = 0; n < 75; ++n) {
            std::string name = "Flood" + std::to_string(i) + "-" + std::to_string(n);
            std::vector<uint8_t> one =
                TestClient::frame(40, name.data(), static_cast<uint32_t>(name.size()));
            many.insert(many.end(), one.begin(), one.end());
        }
        ASSERT_TRUE(flood.back()->sendRaw(many.data(), many.size()));
    }
    // Every rename has been handed to the pool, and the host's share runs.
    for (auto& f : flood) {
        ASSERT_TRUE(f->send(2, "", {1, 1, 1, 1, 1}));
        ASSERT_TRUE(f->waitFor(17, Context{1, 1, 1, 1, 1}, 60000));
    }
    ASSERT_TRUE(waitFor([&] { return !readFile(dir_ + "/rename-127.0.0.1").empty(); }));

    {
        std::vector<std::unique_ptr<PingAnswerer>> answering;
        for (auto& f : flood) answering.push_back(std::make_unique<PingAnswerer>(f.get()));
        for (size_t n = 1; n <= 3; ++n) {
            auto visitor = client("127.0.0.2");
            ASSERT_TRUE(visitor->hello("visitor"));
            ASSERT_TRUE(waitFor([&] { return lines("connected", "127.0.0.2") == n; })) << n;
            visitor->close();
            ASSERT_TRUE(waitFor([&] { return lines("disconnected", "127.0.0.2") == n; })) << n;
        }
        auto renamer = client("127.0.0.2");
        ASSERT_TRUE(renamer->hello("renamer"));
        ASSERT_TRUE(renamer->send(40, "Visitor"));
        bool renamed = false;
        while (!renamed) {
            auto info = renamer->waitFor(41, std::nullopt, 60000);
            ASSERT_TRUE(info) << "the visitor's rename was not made";
            renamed = info->text() == "Visitor";
        }
        ASSERT_TRUE(renamer->send(2, "", {2, 2, 2, 2, 2}));
        EXPECT_TRUE(renamer->waitFor(17, Context{2, 2, 2, 2, 2}));
        auto later = client("127.0.0.3");
        auto hello = later->hello("later");
        ASSERT_TRUE(hello);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(hello->payload.data() + 1)), "Visitor");
    }
    int status = server_->stop(60000);
    EXPECT_EQ(status, 0) << "the server did not stop while renames hung";
    if (HasFailure()) {
        std::istringstream pids(readFile(dir_ + "/rename-127.0.0.1"));
        for (pid_t pid; pids >> pid;) kill(-pid, SIGKILL);
    }
    // The host's own renames ran two at a time at most.
    std::istringstream started(readFile(dir_ + "/rename-127.0.0.1"));
    size_t flooded = 0;
    for (std::string l; std::getline(started, l);) ++flooded;
    EXPECT_LE(flooded, 2u) << readFile(dir_ + "/rename-127.0.0.1");
}

}  // namespace
}  // namespace kestrun
