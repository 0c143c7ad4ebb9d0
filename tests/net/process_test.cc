// End to end through the real kestrund binary on a loopback port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "core/little_endian.h"
#include "tests/net/server_process.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "tests/testclient/kestrund_process.h"
#include "tests/testclient/test_client.h"

namespace kestrun {
namespace {

using namespace kestrun::testing;

// Waits up to 15 s until the file holds text (a script appends to it).
bool waitForFile(const std::string& path, const std::string& text) {
    return waitFor([&] { return readFile(path).find(text) != std::string::npos; },
                   std::chrono::seconds(15));
}

uint32_t le32(const std::vector<uint8_t>& p, size_t off) {
    return getLe32(p.data() + off);
}

std::string field(const std::vector<uint8_t>& p, size_t off, size_t size) {
    const char* s = reinterpret_cast<const char*>(p.data() + off);
    return std::string(s, strnlen(s, size));
}

class ProcessTest : public ServerProcessTest {
  protected:
    ProcessTest() : ServerProcessTest("kestrund-e2e-") {}
    // A script file in the test directory.
    std::string script(const std::string& name, const std::string& body) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n" << body;
        chmod(path.c_str(), 0755);
        return path;
    }
};

TEST_F(ProcessTest, HelloReplyLayout) {
    server_->config["ServerName"] = "Box ($SERIAL$)";
    server_->config["Hostname"] = "testhost";
    server_->config["RemoteAdmin"] = "1";
    start();
    auto c = client();
    auto reply = c->hello("client-a", "laptop");
    ASSERT_TRUE(reply);
    const auto& p = reply->payload;
    ASSERT_EQ(p.size(), 724u);
    EXPECT_EQ(reply->context(), (Context{0x11, 0x22, 0x33, 0x44, 0x55}));
    EXPECT_EQ(p[0], 8);
    std::string serial = field(p, 129, 37);
    EXPECT_EQ(serial.size(), 12u);
    EXPECT_EQ(serial.find_first_not_of("0123456789abcdefABCDEF"), std::string::npos) << serial;
    EXPECT_EQ(field(p, 1, 128), "Box (" + serial + ")");
    EXPECT_EQ(p[166], 0);
    EXPECT_EQ(p[167], 0);
    EXPECT_NE(std::vector<uint8_t>(p.begin() + 168, p.begin() + 184), std::vector<uint8_t>(16, 0));
    EXPECT_EQ(p[184], 4);
    EXPECT_EQ(p[185], 7);
    EXPECT_EQ(p[186], 8);
    EXPECT_EQ(p[187], 1);
    EXPECT_EQ(field(p, 188, 256), "testhost");
    EXPECT_EQ(field(p, 444, 256), "lo");
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 700, p.begin() + 723), std::vector<uint8_t>(23, 0));
    EXPECT_EQ(p[723], 1);  // every kernel this runs on is 3.15 or later

    // A short hello stores nothing and is still answered in full.
    uint8_t shortHello[10] = {'x'};
    ASSERT_TRUE(c->send(0, shortHello, sizeof shortHello, {1, 2, 3, 4, 5}));
    auto again = c->waitFor(1, Context{1, 2, 3, 4, 5});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->payload.size(), 724u);
}

TEST_F(ProcessTest, FixedAnswersAndUnknownTypes) {
    start();
    auto c = client();
    Context ctx{9, 8, 7, 6, 5};
    for (uint8_t unknown : {3, 44, 255}) ASSERT_TRUE(c->send(unknown, "ignored", ctx));
    ASSERT_TRUE(c->send(2, "payload", ctx, 0x1234));
    auto echo = c->waitFor(17);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->context(), ctx);
    EXPECT_EQ(echo->header.deviceAddress.get(), 0x1234u);
    EXPECT_TRUE(echo->payload.empty());

    ASSERT_TRUE(c->send(10, "x", ctx));
    auto t11 = c->waitFor(11);
    ASSERT_TRUE(t11);
    EXPECT_EQ(t11->context(), (Context{}));
    EXPECT_TRUE(t11->payload.empty());

    ASSERT_TRUE(c->send(33, "", ctx));
    auto t34 = c->waitFor(34);
    ASSERT_TRUE(t34);
    EXPECT_EQ(t34->context(), ctx);
    EXPECT_EQ(t34->payload, std::vector<uint8_t>(12, 0));

    // A compressed request is answered like a plain one; a large reply
    // arrives compressed.
    std::string big(100000, 'z');
    ASSERT_TRUE(c->send(2, big.data(), static_cast<uint32_t>(big.size()), ctx, 0, true));
    EXPECT_TRUE(c->waitFor(17, ctx));
    ASSERT_TRUE(c->send(64, ""));
    auto list = c->waitFor(65);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->payload, std::vector<uint8_t>(1, 0));
}

TEST_F(ProcessTest, PingsEveryIntervalAndSilentClientsAreRemoved) {
    server_->config["PingInterval"] = "1";
    server_->config["PingTimeout"] = "3";
    start();
    auto quiet = client();
    quiet->autoPong = false;
    auto talker = client();
    int64_t first = 0;
    for (int i = 0; i < 3; ++i) {
        auto ping = talker->waitFor(12);
        ASSERT_TRUE(ping);
        ASSERT_EQ(ping->payload.size(), 4u);
        EXPECT_NEAR(static_cast<double>(le32(ping->payload, 0)), static_cast<double>(time(nullptr)),
                    5);
        EXPECT_EQ(ping->context(), (Context{}));
        if (i == 0) first = nowMs();
    }
    EXPECT_GE(nowMs() - first, 1000);  // two intervals passed between three pings
    {
        // The talker goes on answering while the quiet one is removed.
        PingAnswerer answering(talker.get());
        EXPECT_TRUE(quiet->waitClosed(20000));
        EXPECT_TRUE(server_->waitForLog("successfully removed (reason:timeout)"));
        EXPECT_FALSE(answering.closed());
    }
    // The client that answers stays.
    ASSERT_TRUE(talker->send(2, "", {1, 1, 1, 1, 1}));
    EXPECT_TRUE(talker->waitFor(17, Context{1, 1, 1, 1, 1}));
    EXPECT_EQ(server_->log().find("Connection 2 successfully removed"), std::string::npos);
}

TEST_F(ProcessTest, OverdueClientsThatKeepTalkingStay) {
    // No pongs at all: only the receive thread's refresh of an overdue
    // connection keeps it, message by message. Once overdue the talker has
    // a few seconds for its next message, which a loaded host still meets.
    server_->config["PingInterval"] = "1";
    server_->config["PingTimeout"] = "4";
    start();
    auto talker = client();
    talker->autoPong = false;
    auto quiet = client();
    quiet->autoPong = false;
    uint32_t n = 0;
    while (server_->log().find("successfully removed (reason:timeout)") == std::string::npos) {
        ASSERT_LT(n, 200u) << "the silent client was never removed";
        ASSERT_TRUE(talker->send(2, "", {++n, 0, 0, 0, 0}));
        ASSERT_TRUE(talker->waitFor(17, Context{n, 0, 0, 0, 0}));
        usleep(100000);  // paces the traffic, well inside PingInterval
    }
    // The silent one went by the watchdog; the one that talked is served.
    EXPECT_TRUE(quiet->waitClosed());
    ASSERT_TRUE(talker->send(2, "", {9, 9, 9, 9, 9}));
    EXPECT_TRUE(talker->waitFor(17, Context{9, 9, 9, 9, 9}));
    EXPECT_EQ(server_->log().find("Connection 1 successfully removed"), std::string::npos);
}

TEST_F(ProcessTest, RenameWithoutScriptReachesEveryClientAndTheFile) {
    start();
    auto a = client();
    auto b = client();
    // Answered hellos: both connections are in the server's list.
    ASSERT_TRUE(a->hello("a"));
    ASSERT_TRUE(b->hello("b"));
    ASSERT_TRUE(a->send(40, "New Name"));
    for (auto* c : {a.get(), b.get()}) {
        auto info = c->waitFor(41);
        ASSERT_TRUE(info);
        ASSERT_EQ(info->payload.size(), 192u);
        EXPECT_EQ(field(info->payload, 0, 128), "New Name");
        EXPECT_EQ(info->context(), (Context{}));
    }
    // A name that would add a line to config.ini is refused.
    ASSERT_TRUE(a->send(40, "Evil\nTCPPort=1"));
    EXPECT_TRUE(server_->waitForLog("Warning, refusing server rename"));
    EXPECT_EQ(server_->stop(), 0);
    std::string conf = server_->configText();
    EXPECT_NE(conf.find("ServerName=New Name\n"), std::string::npos) << conf;
    EXPECT_EQ(conf.find("Evil"), std::string::npos) << conf;
}

TEST_F(ProcessTest, RenameScriptDecidesByExitStatus) {
    std::string seen = dir_ + "/seen";
    // The shell the server runs kills itself for "signal"; the script decides
    // the rest.
    server_->config["OnServerRename"] =
        "case $NEW_NAME$ in signal) kill -9 $$;; esac; " +
        script("rename.sh",
               "printf '%s\\n' \"$1\" >> " + seen +
                   "\ncase \"$1\" in allow*) exit 1;; deny*) exit 2;; *) exit 3;; esac\n") +
        " $NEW_NAME$ $CLIENT_ID$";
    start();
    auto a = client();
    auto b = client();
    ASSERT_TRUE(a->hello("x'; touch " + dir_ + "/pwned; '"));
    ASSERT_TRUE(b->hello("b"));

    ASSERT_TRUE(a->send(40, "other $(touch " + dir_ + "/pwned)"));
    ASSERT_TRUE(waitForFile(seen, "other $(touch"));
    ASSERT_TRUE(a->send(40, "signal"));
    EXPECT_TRUE(server_->waitForLog("unhandled signal"));
    ASSERT_TRUE(a->send(40, "deny"));
    auto text = a->waitFor(24);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text(), "INSUFFICIENT_PERMISSIONS_MSG");

    ASSERT_TRUE(a->send(40, "allowed"));
    for (auto* c : {a.get(), b.get()}) {
        auto info = c->waitFor(41);
        ASSERT_TRUE(info);
        // Neither the refused nor the failed renames were carried out first.
        EXPECT_EQ(field(info->payload, 0, 128), "allowed");
    }
    auto none = b->waitFor(24, std::nullopt, 300);
    EXPECT_FALSE(none) << "only the requester hears of a refusal";
    EXPECT_NE(access((dir_ + "/pwned").c_str(), F_OK), 0);
}

TEST_F(ProcessTest, ForwardReachesTheClientWithThatUuid) {
    start();
    auto a = client();
    auto b = client();
    auto hello = a->hello("target");
    ASSERT_TRUE(hello);
    std::vector<uint8_t> payload(21);
    memcpy(payload.data(), hello->payload.data() + 168, 16);
    memcpy(payload.data() + 16, "hi\0\1\2", 5);
    ASSERT_TRUE(
        b->send(45, payload.data(), static_cast<uint32_t>(payload.size()), {4, 4, 4, 4, 4}, 77));
    auto fwd = a->waitFor(45);
    ASSERT_TRUE(fwd);
    EXPECT_EQ(fwd->payload, payload);
    EXPECT_EQ(fwd->context(), (Context{4, 4, 4, 4, 4}));
    EXPECT_EQ(fwd->header.deviceAddress.get(), 77u);
    // Short or unknown targets are dropped; the sender hears nothing either way.
    std::vector<uint8_t> unknown(20, 0xab);
    ASSERT_TRUE(b->send(45, unknown.data(), 20));
    ASSERT_TRUE(b->send(45, unknown.data(), 15));
    ASSERT_TRUE(b->send(2, "", {5, 5, 5, 5, 5}));
    EXPECT_TRUE(b->waitFor(17, Context{5, 5, 5, 5, 5}));
    ASSERT_TRUE(
        b->send(45, payload.data(), static_cast<uint32_t>(payload.size()), {6, 6, 6, 6, 6}));
    auto second = a->waitFor(45);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->context(), (Context{6, 6, 6, 6, 6}));
}

// A client that floods another with forwards while that one does not read:
// past the sender's share the forwards are dropped, logged once an interval,
// and the target is never removed for them. Another client's forward still
// gets through, and the target's own requests are answered as before.
TEST_F(ProcessTest, ForwardsToASlowReaderCountAgainstTheirSender) {
    // The target reads nothing while the flood lasts.
    server_->config["PingTimeout"] = "3600";
    start();
    auto target = client();
    auto hello = target->hello("target");
    ASSERT_TRUE(hello);
    auto flooder = client();
    ASSERT_TRUE(flooder->hello("flooder"));
    auto other = client("127.0.0.2");
    ASSERT_TRUE(other->hello("other"));

    // Random bytes, so that neither the server's framing nor the host's
    // socket buffers shrink what waits for the target: twice the transmit
    // queue's bound in all.
    std::vector<uint8_t> payload(1 << 20);
    uint32_t x = 12345;
    for (uint8_t& b : payload) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 24);
    memcpy(payload.data(), hello->payload.data() + 168, 16);
    for (uint32_t i = 0; i < 128; ++i) {
        ASSERT_TRUE(flooder->send(45, payload.data(), static_cast<uint32_t>(payload.size()),
                                  {1, i, 0, 0, 0}));
    }
    ASSERT_TRUE(flooder->send(2, "", {2, 2, 2, 2, 2}));
    EXPECT_TRUE(flooder->waitFor(17, Context{2, 2, 2, 2, 2}, 60000));
    EXPECT_TRUE(server_->waitForLog("Warning, dropping a forward from connection"))
        << server_->log();

    std::vector<uint8_t> note(20);
    memcpy(note.data(), hello->payload.data() + 168, 16);
    ASSERT_TRUE(other->send(45, note.data(), static_cast<uint32_t>(note.size()), {3, 3, 3, 3, 3}));
    ASSERT_TRUE(target->send(2, "", {4, 4, 4, 4, 4}));
    EXPECT_TRUE(target->waitFor(45, Context{3, 3, 3, 3, 3}, 60000));
    EXPECT_TRUE(target->waitFor(17, Context{4, 4, 4, 4, 4}, 60000));

    std::string log = server_->log();
    EXPECT_EQ(log.find("transmit queue full"), std::string::npos) << log;
    EXPECT_EQ(log.find("does not read"), std::string::npos) << log;
    size_t lines = 0;
    for (size_t at = log.find("dropping a forward"); at != std::string::npos;
         at = log.find("dropping a forward", at + 1)) {
        ++lines;
    }
    // Once an interval, however many were dropped.
    EXPECT_LE(lines, 3u) << log;
}

// Senders from one or several addresses, many connections each, top up a
// target that does not read until their forwards are refused: a client from
// another address still has its few forwards delivered, in order.
TEST_F(ProcessTest, ForwardsToASlowReaderAreSharedByAddress) {
    server_->config["PingTimeout"] = "3600";
    struct Case {
        std::vector<const char*> senders;  // one connection each
    } cases[] = {
        {{"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1",
          "127.0.0.1"}},
        {{"127.0.0.4", "127.0.0.4", "127.0.0.5", "127.0.0.5", "127.0.0.6", "127.0.0.6", "127.0.0.7",
          "127.0.0.7"}},
    };
    start();
    for (const Case& k : cases) {
        auto target = client("127.0.0.3");
        auto hello = target->hello("target");
        ASSERT_TRUE(hello);
        std::vector<uint8_t> big(1 << 20), small(116);
        uint32_t x = 12345;
        for (uint8_t& b : big) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 24);
        for (uint8_t& b : small) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 24);
        memcpy(big.data(), hello->payload.data() + 168, 16);
        memcpy(small.data(), hello->payload.data() + 168, 16);
        // 12 MiB each, then more small ones than any share holds.
        std::vector<uint8_t> flood;
        for (int i = 0; i < 12; ++i) {
            std::vector<uint8_t> one =
                TestClient::frame(45, big.data(), static_cast<uint32_t>(big.size()));
            flood.insert(flood.end(), one.begin(), one.end());
        }
        std::vector<uint8_t> topUp =
            TestClient::frame(45, small.data(), static_cast<uint32_t>(small.size()));
        for (int i = 0; i < 8000; ++i) flood.insert(flood.end(), topUp.begin(), topUp.end());
        std::vector<std::unique_ptr<TestClient>> senders;
        for (const char* from : k.senders) {
            senders.push_back(client(from));
            ASSERT_TRUE(senders.back()->sendRaw(flood.data(), flood.size()));
        }
        for (auto& s : senders) {
            ASSERT_TRUE(s->send(2, "", {1, 1, 1, 1, 1}));
            ASSERT_TRUE(s->waitFor(17, Context{1, 1, 1, 1, 1}, 60000));
        }

        auto alone = client("127.0.0.2");
        for (uint32_t i = 0; i < 5; ++i) {
            ASSERT_TRUE(alone->send(45, small.data(), static_cast<uint32_t>(small.size()),
                                    {7, i, 0, 0, 0}));
        }
        ASSERT_TRUE(alone->send(2, "", {2, 2, 2, 2, 2}));
        EXPECT_TRUE(alone->waitFor(17, Context{2, 2, 2, 2, 2}));
        // What was queued for the target before its echo's answer has come
        // when the answer comes.
        ASSERT_TRUE(target->send(2, "", {3, 3, 3, 3, 3}));
        ASSERT_TRUE(target->waitFor(17, Context{3, 3, 3, 3, 3}, 60000));
        for (uint32_t i = 0; i < 5; ++i) {
            EXPECT_TRUE(target->waitFor(45, Context{7, i, 0, 0, 0}, 0)) << k.senders[0] << " " << i;
        }
    }
    std::string log = server_->log();
    EXPECT_EQ(log.find("transmit queue full"), std::string::npos) << log;
}

TEST_F(ProcessTest, CustomEventsAddAndRemoveOnlyEntriesTheServerDoesNotRead) {
    server_->config["OnDeviceKick"] = "/bin/true";
    server_->config["onBind"] = "";
    server_->config["Unread"] = "x";
    start();
    // log: the line that tells, looked for where no limit may hide it (the
    // stored ones, and the first refusals: refusals of one kind are logged
    // only a few times an interval from all clients together).
    struct Case {
        const char* request;
        const char* log;
    } cases[] = {
        {"MyEvent=", "Set custom event \"MyEvent=\""},
        {"Unread=REMOVE", "Removed custom event \"Unread=REMOVE\""},
        {"Two\nLines=", "Not setting custom event \"Two\\x0aLines=\""},
        {"onBind=REMOVE", "Not setting custom event \"onBind=REMOVE\""},
        {"onBind=", nullptr},
        {"onUnbind.046d=", nullptr},
        {"OnDeviceKick=REMOVE", nullptr},
        {"OnDeviceKick=", nullptr},
        {"TCPPort=", nullptr},
        {"ignoredDevices=REMOVE", nullptr},
        {"Other=/bin/sh", nullptr},
        {"Home${HOME}=", nullptr},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        // A client of its own each (one client's refusals of a kind are
        // logged once an interval), its requests handled in order.
        auto c = client("127.0.0." + std::to_string(10 + i));
        ASSERT_TRUE(c->send(47, cases[i].request));
        ASSERT_TRUE(c->send(2, "", {9, 9, 9, 9, 9}));
        ASSERT_TRUE(c->waitFor(17, Context{9, 9, 9, 9, 9}));
        if (cases[i].log != nullptr) {
            EXPECT_TRUE(server_->waitForLog(cases[i].log)) << cases[i].request << "\n"
                                                           << server_->log();
        }
    }
    EXPECT_EQ(server_->stop(), 0);
    std::string conf = server_->configText();
    EXPECT_NE(conf.find("MyEvent=\n"), std::string::npos) << conf;
    EXPECT_NE(conf.find("OnDeviceKick=/bin/true\n"), std::string::npos) << conf;
    EXPECT_NE(conf.find("onBind=\n"), std::string::npos) << conf;
    EXPECT_NE(conf.find("TCPPort=0\n"), std::string::npos) << conf;
    EXPECT_EQ(conf.find("Unread"), std::string::npos) << conf;
    EXPECT_EQ(conf.find("onUnbind"), std::string::npos) << conf;
    EXPECT_EQ(conf.find("Other"), std::string::npos) << conf;
    EXPECT_EQ(conf.find("Home"), std::string::npos) << conf;
    EXPECT_EQ(conf.find("Lines"), std::string::npos) << conf;
}

TEST_F(ProcessTest, DevicePasswordsAreAnsweredEvenWhenTooLong) {
    start();
    auto c = client();
    ASSERT_TRUE(c->send(66, "secret", {3, 3, 3, 3, 3}, 112));
    auto ok = c->waitFor(67);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->context(), (Context{}));
    EXPECT_EQ(ok->header.deviceAddress.get(), 112u);
    std::string tooLong(128, 'p');
    ASSERT_TRUE(c->send(66, tooLong.data(), 128, {}, 113));
    auto refused = c->waitFor(67);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->header.deviceAddress.get(), 113u);
    EXPECT_TRUE(server_->waitForLog("Password for device 113 is too long, max 127 chars"));
}

TEST_F(ProcessTest, RefusedTransfersAreAnsweredWithTheStatusAlone) {
    start();
    auto c = client();
    ASSERT_TRUE(c->hello("holds nothing"));
    auto word = [](std::vector<uint8_t>* p, size_t at, uint32_t v) { putLe32(p->data() + at, v); };
    // The most each IN kind may ask to receive, for an address that names no
    // device: each answer is the reply type with its status alone, small
    // enough to go out uncompressed.
    std::vector<uint8_t> bulkIn(13, 0);  // 54 bytes on the wire
    word(&bulkIn, 0, 0x81);
    word(&bulkIn, 5, 3);
    word(&bulkIn, 9, 52428800 - 33 - 4);
    std::vector<uint8_t> isoIn(17, 0);  // 58 bytes, no packets
    word(&isoIn, 0, 0x83);
    word(&isoIn, 5, 52428800 - 33 - 12);
    std::vector<uint8_t> controlIn(16, 0);
    word(&controlIn, 0, 0x80);
    controlIn[8] = 0x80;
    controlIn[9] = 6;
    controlIn[14] = controlIn[15] = 0xff;
    struct Case {
        const char* name;
        uint8_t type;
        const std::vector<uint8_t>& payload;
        uint8_t replyType;
        size_t replyLength;
        size_t statusAt;
    } cases[] = {
        {"bulk IN", 18, bulkIn, 19, 4, 0},        {"stream IN", 74, bulkIn, 19, 4, 0},
        {"iso IN", 36, isoIn, 37, 12, 0},         {"packed iso IN", 77, isoIn, 37, 12, 0},
        {"control IN", 13, controlIn, 14, 16, 8},
    };
    uint32_t tag = 0;
    for (const Case& k : cases) {
        // A few of each: none of them leaves the server a large buffer.
        for (int i = 0; i < 4; ++i) {
            Context ctx{++tag, 0, 0, 0, 0};
            ASSERT_TRUE(c->send(k.type, k.payload.data(), static_cast<uint32_t>(k.payload.size()),
                                ctx, 999999))
                << k.name;
            auto reply = c->waitFor(k.replyType, ctx);
            ASSERT_TRUE(reply) << k.name;
            EXPECT_EQ(reply->payload.size(), k.replyLength) << k.name;
            EXPECT_FALSE(reply->compressed) << k.name;
            EXPECT_EQ(static_cast<int32_t>(le32(reply->payload, k.statusAt)), -19) << k.name;
        }
    }
}

TEST_F(ProcessTest, ReverseClientIsConnectedOnceAndSpeaksTheProtocol) {
    // A listener of the test's own, which the server connects out to.
    LoopbackListener listener(4);
    server_->config["ReverseClients"] = ",127.0.0.1:" + std::to_string(listener.port()) + ",";
    server_->config["ReverseClientsRetryPeriod"] = "1";
    start();
    int fd = listener.acceptWithin(15000);
    ASSERT_GE(fd, 0);
    TestClient reverse;
    reverse.adopt(fd);
    auto reply = reverse.hello("reverse-client");
    ASSERT_TRUE(reply);
    EXPECT_TRUE(server_->waitForLog("(Reverse TCP)"));
    // Later passes find the connection and leave it alone.
    EXPECT_EQ(listener.acceptWithin(2500), -1);

    auto c = client();
    ASSERT_TRUE(c->send(62, "myhost:4000"));
    ASSERT_TRUE(c->send(62, "myhost"));
    ASSERT_TRUE(c->send(62, "evil,host"));
    ASSERT_TRUE(c->send(62, "bad\rhost"));
    ASSERT_TRUE(c->send(64, ""));
    auto list = c->waitFor(65);
    ASSERT_TRUE(list);
    std::string expected = ",127.0.0.1:" + std::to_string(listener.port()) + ",,myhost:12803";
    EXPECT_EQ(list->text(), expected);
    EXPECT_EQ(list->payload.size(), expected.size() + 1);
    EXPECT_TRUE(server_->waitForLog("Warning, refusing reverse client \"evil,host\""));
    ASSERT_TRUE(c->send(62, "host"));  // a substring of an entry is its own entry
    ASSERT_TRUE(c->send(63, "myhost"));
    ASSERT_TRUE(c->send(64, ""));
    list = c->waitFor(65);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->text(), ",127.0.0.1:" + std::to_string(listener.port()) + ",,host:12803");
}

// With no entry listed the connector sleeps; the entry a client adds wakes it.
TEST_F(ProcessTest, ReverseClientAddedToAnEmptyListIsConnected) {
    LoopbackListener listener(4);
    server_->config["ReverseClientsPort"] = std::to_string(listener.port());
    server_->config["ReverseClientsRetryPeriod"] = "1";
    start();
    auto c = client();
    ASSERT_TRUE(c->send(62, "127.0.0.1"));
    int fd = listener.acceptWithin(15000);
    ASSERT_GE(fd, 0);
    TestClient reverse;
    reverse.adopt(fd);
    EXPECT_TRUE(reverse.hello("reverse-client"));
}

TEST_F(ProcessTest, ClientScriptsGetHostileValuesAsOneWord) {
    std::string log = dir_ + "/events";
    // A closed connection goes within a few seconds; one that answers its
    // pings stays.
    server_->config["PingInterval"] = "1";
    server_->config["PingTimeout"] = "3";
    server_->config["onClientConnect"] =
        "printf 'connect|%s|%s|%s|%s\\n' $ADDRESS$ $CLIENT_IP$ $ID$ $CONNECTION_ID$ >> " + log;
    server_->config["onClientDisconnect"] =
        "printf 'disconnect|%s|%s|%s|%s\\n' $CLIENT_ID$ $REASON$ $ID$ $CLIENT_IP$ >> " + log;
    start();
    std::string hostile = "a b;touch " + dir_ + "/pwned;$(id)`id`'\"";
    {
        auto gone = client();
        ASSERT_TRUE(gone->hello(hostile));
    }
    EXPECT_TRUE(waitForFile(log, "connect|127.0.0.1|127.0.0.1|1|1\n"));
    EXPECT_TRUE(waitForFile(log, "disconnect|" + hostile + "|remotely disconnected|1|127.0.0.1\n"))
        << readFile(log);
    auto stays = client();
    ASSERT_TRUE(stays->hello("second"));
    {
        PingAnswerer answering(stays.get());
        EXPECT_TRUE(waitForFile(log, "connect|127.0.0.1|127.0.0.1|2|2\n"));
    }
    EXPECT_EQ(server_->stop(), 0);
    EXPECT_NE(readFile(log).find("disconnect|second|server shutdown|2|127.0.0.1\n"),
              std::string::npos)
        << readFile(log);
    EXPECT_NE(access((dir_ + "/pwned").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace kestrun
