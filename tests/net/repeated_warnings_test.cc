// Refused requests that a client repeats as fast as it sends leave the real
// kestrund's log small, and another client's refusals of the same kinds are
// still logged while the first one's flood is limited; so do refusals spread
// over many connections from many addresses, while every connection's
// arrival and removal stays in the log.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "core/little_endian.h"
#include "tests/net/server_process.h"
#include "tests/testclient/test_client.h"

namespace kestrun {
namespace {

using namespace kestrun::testing;

// Occurrences of needle in text.
size_t countOf(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

std::string ignorePayload(uint16_t vendor, const char* serial) {
    std::string p(133, '\0');
    putLe16(p.data(), vendor);
    p[2] = 1;
    p[4] = 1;
    memcpy(p.data() + 5, serial, strlen(serial));
    return p;
}

// A nickname change that names only an address: no device has it.
std::string nicknameAtAddress(uint32_t address) {
    std::string p(200, '\0');
    putLe16(p.data(), 0xffff);
    putLe16(p.data() + 2, 0xffff);
    putLe32(p.data() + 4, address);
    memcpy(p.data() + 8, "nick", 4);
    return p;
}

class RepeatedWarningsTest : public ServerProcessTest {
  protected:
    RepeatedWarningsTest() : ServerProcessTest("kestrund-repeated-") {}
    // Everything sent before has been handled: requests of one connection
    // are dispatched in order.
    static void drain(TestClient& c, uint32_t tag) {
        ASSERT_TRUE(c.send(2, "", {tag, 0, 0, 0, 0}));
        ASSERT_TRUE(c.waitFor(17, Context{tag, 0, 0, 0, 0}, 120000));
    }
};

TEST_F(RepeatedWarningsTest, FloodOfEachRefusedKindLeavesTheLogSmall) {
    // Each kind: what the flooding client and the other one send, and the
    // start of the line each one's refusal logs (empty: the other client's
    // line is not looked for).
    struct Kind {
        uint8_t type;
        std::string flood, other;
        uint32_t floodAddress, otherAddress;
        std::string floodLine, otherLine;
    } kinds[] = {
        {47, "OnServerRename=REMOVE", "OnAddReverseClient=REMOVE", 0, 0,
         "Not setting custom event \"OnServerRename=REMOVE\"",
         "Not setting custom event \"OnAddReverseClient=REMOVE\""},
        {40,
         "bad\x01"
         "a",
         "bad\x01"
         "b",
         0, 0, "refusing server rename to \"bad\\x01a\"",
         "refusing server rename to \"bad\\x01b\""},
        {62, "a\x01host", "b\x01host", 0, 0, "refusing reverse client \"a\\x01host\"",
         "refusing reverse client \"b\\x01host\""},
        // A removal's refusal is an addition's: the same run as the one above.
        {63, "c\x01host", "d\x01host", 0, 0, "refusing reverse client \"", ""},
        {66, std::string(200, 'p'), std::string(200, 'q'), 1, 2,
         "Password for device 1 is too long", "Password for device 2 is too long"},
        {61,
         ignorePayload(0x1111,
                       "A\x01"
                       "B"),
         ignorePayload(0x2222, "A\tB"), 0, 0, "refused to ignore device [1111:0001]",
         "refused to ignore device [2222:0001]"},
        {42, std::string(10, 'n'), std::string(11, 'n'), 0, 0,
         "nickname change of 10 bytes is too short", "nickname change of 11 bytes is too short"},
        // Addresses that name no device are one source, whoever names them.
        {42, nicknameAtAddress(0x7777), nicknameAtAddress(0x7778), 0, 0,
         "Empty descriptor for device at address 30583!", ""},
    };
    constexpr size_t kFlood = 1000;
    start();
    auto flooder = client();
    auto other = client("127.0.0.2");
    ASSERT_TRUE(flooder->hello("flooder"));
    ASSERT_TRUE(other->hello("other"));
    for (const Kind& k : kinds) {
        std::vector<uint8_t> one = TestClient::frame(
            k.type, k.flood.data(), static_cast<uint32_t>(k.flood.size()), {}, k.floodAddress);
        std::vector<uint8_t> many;
        for (size_t i = 0; i < kFlood; ++i) many.insert(many.end(), one.begin(), one.end());
        ASSERT_TRUE(flooder->sendRaw(many.data(), many.size()));
        drain(*flooder, 1);
    }
    for (const Kind& k : kinds) {
        ASSERT_TRUE(other->send(k.type, k.other.data(), static_cast<uint32_t>(k.other.size()), {},
                                k.otherAddress));
    }
    drain(*other, 2);
    for (const Kind& k : kinds) {
        if (!k.otherLine.empty()) {
            EXPECT_TRUE(server_->waitForLog(k.otherLine)) << k.otherLine << "\n" << server_->log();
        }
    }
    EXPECT_EQ(server_->stop(), 0);
    std::string log = server_->log();
    for (const Kind& k : kinds) {
        size_t lines = countOf(log, k.floodLine);
        EXPECT_GE(lines, 1u) << k.floodLine;
        // One a ten-second interval, however slow the host; unlimited, one a request.
        EXPECT_LE(lines, 20u) << k.floodLine;
    }
    EXPECT_LT(log.size(), 64u * 1024) << log.substr(0, 4096);
}

// Hosts that reconnect for every refused request, from many addresses: the
// warnings stay a few lines of each kind, the connection and removal lines
// (the record of who came) are all there, and a client from another address
// is answered as when it is alone.
TEST_F(RepeatedWarningsTest, RefusalsSpreadOverConnectionsAndAddressesLeaveTheLogSmall) {
    constexpr int kAddresses = 100;
    constexpr int kConnectionsEach = 3;
    start();
    const std::string password(200, 'p');
    std::vector<uint8_t> refused;
    auto add = [&refused](uint8_t type, const std::string& payload, uint32_t device = 0) {
        std::vector<uint8_t> one = TestClient::frame(
            type, payload.data(), static_cast<uint32_t>(payload.size()), {}, device);
        refused.insert(refused.end(), one.begin(), one.end());
    };
    add(47, "Name=value");
    add(40, "bad\x01name");
    add(42, std::string(10, 'n'));
    add(62, "a\x01host");
    add(66, password, 1);
    add(2, "");
    for (int round = 0; round < kConnectionsEach; ++round) {
        for (int a = 0; a < kAddresses; ++a) {
            auto c = client("127.0.1." + std::to_string(a + 1));
            ASSERT_TRUE(c->sendRaw(refused.data(), refused.size()));
            ASSERT_TRUE(c->waitFor(67));
            ASSERT_TRUE(c->waitFor(17));
        }
    }
    auto alone = client("127.0.0.2");
    ASSERT_TRUE(alone->send(66, password.data(), static_cast<uint32_t>(password.size()), {}, 5));
    auto answer = alone->waitFor(67);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->header.deviceAddress.get(), 5u);
    ASSERT_TRUE(alone->send(2, "", {3, 3, 3, 3, 3}));
    EXPECT_TRUE(alone->waitFor(17, Context{3, 3, 3, 3, 3}));
    const int connections = kAddresses * kConnectionsEach;
    EXPECT_TRUE(server_->waitForLog("successfully removed", 60000, connections)) << server_->log();
    EXPECT_EQ(server_->stop(), 0);

    std::istringstream lines(server_->log());
    size_t arrivals = 0, removals = 0, otherBytes = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find(" connected as connection ") != std::string::npos) {
            ++arrivals;
        } else if (line.find("successfully removed") != std::string::npos) {
            ++removals;
        } else if (line.find("remotely disconnected") == std::string::npos) {
            otherBytes += line.size() + 1;
        }
    }
    EXPECT_EQ(arrivals, static_cast<size_t>(connections + 1));
    EXPECT_EQ(removals, static_cast<size_t>(connections + 1));
    // A handful of lines of each of the five kinds, and the start-up's; one
    // line a refusal would be over 100 KB.
    EXPECT_LT(otherBytes, 12u * 1024) << server_->log().substr(0, 16384);
}

}  // namespace
}  // namespace kestrun
