// MSG_DEVICE_INFO byte for byte, who receives it, and the list, bound-time
// and idle-time queries.
#include "devices/device_info.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <time.h>

#include <cstring>

#include "core/little_endian.h"
#include "core/settings.h"
#include "devices/device_table.h"
#include "devices/message_bytes.h"
#include "devices/nicknames.h"
#include "tests/devices/sysfs_fixture.h"
#include "tests/support/log_capture.h"

namespace kestrun {
namespace {

using testing::FakePeers;
using testing::LogCapture;

// A HID mouse behind port 2 of hub 11.
struct Sample {
    // A device descriptor at 0, a configuration at 18 and an interface at 27. DeviceStateTest
    // copies the same bytes into its mouse record.
    uint8_t descriptors[kDescriptorsSize] = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x6d, 0x04, 0x2b, 0xc5,
                                             0, 1, 1, 2, 3, 1,
                                             // configuration
                                             9, 2, 34, 0, 1, 1, 0, 0xa0, 50,
                                             // interface: HID boot mouse
                                             9, 4, 0, 0, 1, 3, 1, 2, 0};
    // The constructor fills uuid with a0..af, parentId with 10..1f and ownId with 20..2f, so each
    // shows up recognisably in golden.
    uint8_t uuid[16];
    uint8_t parentId[16];
    uint8_t ownId[16];
    // Zeroed until ipv4 or ipv6 fills it.
    sockaddr_storage peer{};

    Sample() {
        for (int i = 0; i < 16; ++i) {
            uuid[i] = static_cast<uint8_t>(0xa0 + i);
            parentId[i] = static_cast<uint8_t>(0x10 + i);
            ownId[i] = static_cast<uint8_t>(0x20 + i);
        }
    }
    // Every pointer refers into this Sample, so the Sample must outlive the encodeDeviceInfo call.
    DeviceInfoFields fields() {
        DeviceInfoFields f;
        f.deviceAddress = 112;
        f.vendorId = 0x046d;
        f.productId = 0xc52b;
        f.state = DEVICE_BOUND;
        f.manufacturer = "Logitech";
        f.product = "Receiver";
        f.serial = "ABC";
        f.descriptors = descriptors;
        f.port = 2;
        f.parentHubAddress = 11;
        f.parentContainerId = parentId;
        f.containerId = ownId;
        f.portCount = 4;
        f.holderUuid = uuid;
        f.holderAddress = reinterpret_cast<const sockaddr*>(&peer);
        f.holderClientId = "client-A";
        f.holderHostname = "host-A";
        return f;
    }
    void ipv4(const char* text) {
        auto* in = reinterpret_cast<sockaddr_in*>(&peer);
        in->sin_family = AF_INET;
        in->sin_port = htons(40000);
        inet_pton(AF_INET, text, &in->sin_addr);
    }
    void ipv6(const char* text) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&peer);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(40000);
        inet_pton(AF_INET6, text, &in6->sin6_addr);
    }
};

// Reads two hex digits at a time and skips spaces: "6d04 2b" gives 0x6d, 0x04, 0x2b.
std::vector<uint8_t> hex(const char* text) {
    std::vector<uint8_t> out;
    for (const char* p = text; *p != '\0';) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        unsigned v;
        sscanf(p, "%2x", &v);
        out.push_back(static_cast<uint8_t>(v));
        p += 2;
    }
    return out;
}

// The expected message, from the wire layout's own offsets.
std::vector<uint8_t> golden(const char* holderV4, const char* holderV6) {
    // 33 header bytes plus a 539-byte payload, zero-filled. at and text take payload offsets and
    // add 33. text copies no NUL, so the zero fill terminates each string.
    std::vector<uint8_t> m(33 + 539, 0);
    auto at = [&](size_t payloadOffset, const std::vector<uint8_t>& bytes) {
        std::copy(bytes.begin(), bytes.end(), m.begin() + 33 + payloadOffset);
    };
    auto text = [&](size_t payloadOffset, const char* s) {
        memcpy(m.data() + 33 + payloadOffset, s, strlen(s));
    };
    std::vector<uint8_t> header =
        hex("10 00000000 01000000 02000000 03000000 04000000 05000000"
            " 07000000 1b020000");
    std::copy(header.begin(), header.end(), m.begin());
    at(0, hex("6d04 2bc5"));
    text(4, "Logitech");
    text(68, "Receiver");
    // Payload offset 132 holds the address as little-endian 32 bits: 0x70 is 112.
    at(132, hex("70000000 03"));
    at(137, hex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"));
    // A holder address goes to 153 as 4 bytes, or to 290 as 16 bytes; golden writes whichever one
    // the case gives.
    if (holderV4 != nullptr) at(153, hex(holderV4));
    text(157, "Nick");
    at(221, hex("01 01 03 01 02"));
    text(226, "client-A");
    if (holderV6 != nullptr) at(290, hex(holderV6));
    text(306, "ABC");
    text(434, "host-A");
    // The last run ends at 538: 498 + 2 + 4 + 16 + 1 + 16 + 1 = 538, where the port count 4 sits.
    at(498, hex("01 02 0b000000 101112131415161718191a1b1c1d1e1f 00"
                " 202122232425262728292a2b2c2d2e2f 00 04"));
    return m;
}

// The request header that every reply must echo at bytes 5 through 28.
const uint8_t kRequest[33] = {9, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0,
                              4, 0, 0, 0, 5, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0};

TEST(DeviceInfoBytes, GoldenForEachKindOfHolderAddress) {
    struct Case {
        const char* name;
        bool v6;
        const char* address;
        const char* at153;
        const char* at290;
    } cases[] = {
        {"IPv4", false, "192.168.1.20", "c0a80114", nullptr},
        {"IPv4-mapped IPv6", true, "::ffff:10.1.2.3", "0a010203", nullptr},
        {"IPv6", true, "2001:db8::1", nullptr, "20010db8000000000000000000000001"},
    };
    // One Sample per case, so one address family never leaves bytes behind for the next.
    for (const Case& c : cases) {
        Sample s;
        if (c.v6) {
            s.ipv6(c.address);
        } else {
            s.ipv4(c.address);
        }
        EXPECT_EQ(encodeDeviceInfo(s.fields(), "Nick", true, kRequest), golden(c.at153, c.at290))
            << c.name;
    }
}

// With no holder and no request, header bytes 1..28 are zero and all holder fields are empty. A
// 70-character manufacturer is cut to 63 characters plus a NUL, filling the 64 bytes between
// offsets 4 and 68.
TEST(DeviceInfoBytes, UnboundOwnAccountAndCuts) {
    Sample s;
    DeviceInfoFields f = s.fields();
    f.holderUuid = nullptr;
    f.holderAddress = nullptr;
    f.holderClientId = nullptr;
    f.holderHostname = nullptr;
    std::string longText(70, 'm');
    f.manufacturer = longText.c_str();
    std::vector<uint8_t> m = encodeDeviceInfo(f, "", false, nullptr);
    ASSERT_EQ(m.size(), 33u + 539u);
    EXPECT_EQ(std::vector<uint8_t>(m.begin() + 1, m.begin() + 29), std::vector<uint8_t>(28, 0));
    const uint8_t* p = m.data() + 33;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 4)), std::string(63, 'm'));
    EXPECT_EQ(p[4 + 63], 0);
    for (size_t off : {137u, 153u, 226u, 290u, 434u, 498u}) EXPECT_EQ(p[off], 0) << off;
}

// Each case puts a configuration at 18 with its total length at 20, then the given bytes at 27. In
// the second case the 8-byte association descriptor moves the interface to 35, so the total length
// is 9 + 8 + 9 = 26.
TEST(DeviceInfoBytes, FirstInterfaceWalk) {
    LogCapture log;
    struct Case {
        const char* name;
        std::vector<uint8_t> afterConfig;  // from offset 27
        uint16_t totalLength;              // of the configuration
        uint8_t interfaceClass;
    } cases[] = {
        {"interface right after the configuration", {9, 4, 0, 0, 2, 8, 6, 80, 0}, 18, 8},
        {"association descriptor first",
         {8, 11, 0, 2, 14, 3, 0, 0, 9, 4, 0, 0, 1, 14, 1, 0, 0},
         26,
         14},
        {"no interface before the end of what was read", {9, 36, 1, 2, 3, 4, 5, 6, 7}, 18, 0},
    };
    for (const Case& c : cases) {
        uint8_t d[kDescriptorsSize] = {18, 1};
        d[18] = 9;
        d[19] = 2;
        d[20] = static_cast<uint8_t>(c.totalLength);
        std::copy(c.afterConfig.begin(), c.afterConfig.end(), d + 27);
        // firstInterface returns class 0 when no interface is found within the configuration.
        EXPECT_EQ(firstInterface(d, 5).interfaceClass, c.interfaceClass) << c.name;
    }
    // A zero bLength ends the walk with its message.
    uint8_t d[kDescriptorsSize] = {18, 1};
    // Byte 18 is 0 here, so the walk stops at once and logs the address it was given.
    EXPECT_EQ(firstInterface(d, 77).interfaceClass, 0);
    EXPECT_NE(log.text().find("Empty descriptor for device at address 77!"), std::string::npos);
    // Lengths that run to the very end of the buffer stay inside it.
    for (uint8_t fill : {1, 3, 0xff}) {
        // Every byte the same, so lengths run right up to the end of the buffer.
        std::vector<uint8_t> full(kDescriptorsSize, fill);
        EXPECT_EQ(firstInterface(full.data(), 1).interfaceClass, 0) << int(fill);
    }

    // Taken as major, minor, patch: 5.5.8 and anything later is hub-aware, while 5.5.7 and 4.9.9
    // are not.
    EXPECT_FALSE(clientIsHubAware(5, 5, 7));
    EXPECT_TRUE(clientIsHubAware(5, 5, 8));
    EXPECT_TRUE(clientIsHubAware(5, 6, 0));
    EXPECT_TRUE(clientIsHubAware(6, 0, 0));
    EXPECT_FALSE(clientIsHubAware(4, 9, 9));
}

class DeviceStateTest : public ::testing::Test {
  protected:
    // A hub at 11 with 4 ports, and the Sample mouse at 112 on its port 2.
    void SetUp() override {
        Sample s;
        auto* hub = new DeviceRecord;
        hub->deviceAddress = 11;
        hub->descriptors[0] = 18;  // its device descriptor's bLength
        hub->descriptors[4] = kHubClass;
        hub->portCount = 4;
        table_.add(std::unique_ptr<DeviceRecord>(hub));
        auto* d = new DeviceRecord;
        d->deviceAddress = 112;
        d->idVendor = 0x046d;
        d->idProduct = 0xc52b;
        memcpy(d->descriptors, s.descriptors, sizeof(s.descriptors));
        strcpy(d->serial, "ABC");
        d->port = 2;
        d->parentHubAddress = 11;
        table_.add(std::unique_ptr<DeviceRecord>(d));
    }
    void TearDown() override { testing::resetDeviceState(table_); }
    std::vector<uint32_t> addressesSentTo(int connection) {
        std::vector<uint32_t> out;
        for (const FakePeers::Sent& s : peers_.sent()) {
            // Reads each message's device address at payload offset 132, as golden lays it out.
            if (s.connection == connection) out.push_back(getLe32(&s.bytes[33 + 132]));
        }
        return out;
    }
    DeviceTable table_;
    FakePeers peers_;
    LogCapture log_;
};

// Clients at 5.5.7 and connection 4, which has no version entry, get only the mouse; 5.5.8 and
// 6.0.0 also get the hub. Every answer echoes request bytes 5..28.
TEST_F(DeviceStateTest, ListAnswersCarryTheRequestAndSkipHubsForOldClients) {
    peers_.versions[1] = {5, 5, 7};
    peers_.versions[2] = {5, 5, 8};
    peers_.versions[3] = {6, 0, 0};
    for (uint16_t id : {1, 2, 3, 4}) handleListDevicesRequest(table_, peers_, id, kRequest);
    EXPECT_EQ(addressesSentTo(1), std::vector<uint32_t>{112});
    EXPECT_EQ(addressesSentTo(2), (std::vector<uint32_t>{11, 112}));
    EXPECT_EQ(addressesSentTo(3), (std::vector<uint32_t>{11, 112}));
    EXPECT_EQ(addressesSentTo(4), std::vector<uint32_t>{112});  // gone: no hub
    for (const FakePeers::Sent& s : peers_.sent()) {
        EXPECT_EQ(std::vector<uint8_t>(s.bytes.begin() + 5, s.bytes.begin() + 29),
                  std::vector<uint8_t>(kRequest + 5, kRequest + 29));
    }
}

TEST_F(DeviceStateTest, BroadcastsWithTheHolder) {
    // The nickname entry matches the mouse's vendor and product, so the mouse's message carries
    // "Mouse" at 157.
    ASSERT_EQ(setProperty("DeviceNicknames", "Mouse,046d,c52b,0"), 1);
    peers_.useNicknames(table_).loadDeviceNicknames();
    DeviceHolder holder;
    holder.connectionId = 9;
    strcpy(holder.clientId, "client-A");
    peers_.holders[112] = holder;
    Sample s;
    s.ipv4("192.168.1.20");
    ConnectionIdentity who;
    who.clientHostname = "host-A";
    who.peer = s.peer;
    who.peerKnown = true;
    memcpy(who.uuid, s.uuid, 16);
    peers_.identities[9] = who;

    // The third call is for an unlisted address; it yields DEVICE_REMOVED with zero descriptors,
    // and so the empty-descriptor log line for 555.
    sendDeviceState(table_, peers_, 112, nullptr);
    sendDeviceState(table_, peers_, 11, nullptr);
    sendDeviceState(table_, peers_, 555, nullptr);  // not managed: zeros but the address
    std::vector<FakePeers::Sent> sent = peers_.sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].connection, -1);
    EXPECT_EQ(sent[1].connection, -2);
    const uint8_t* p = sent[0].bytes.data() + 33;
    EXPECT_STREQ(reinterpret_cast<const char*>(p + 157), "Mouse");
    EXPECT_STREQ(reinterpret_cast<const char*>(p + 226), "client-A");
    EXPECT_STREQ(reinterpret_cast<const char*>(p + 434), "host-A");
    EXPECT_EQ(std::vector<uint8_t>(p + 153, p + 157), hex("c0a80114"));
    EXPECT_EQ(p[137], 0xa0);
    EXPECT_EQ(p[223], 3);
    EXPECT_EQ(sent[1].bytes[33 + 538], 4);
    const uint8_t* gone = sent[2].bytes.data() + 33;
    EXPECT_EQ(getLe32(gone + 132), 555u);
    EXPECT_EQ(gone[136], DEVICE_REMOVED);
    EXPECT_NE(log_.text().find("Empty descriptor for device at address 555!"), std::string::npos);
}

TEST_F(DeviceStateTest, BoundAndIdleTime) {
    uint8_t request[33];
    memcpy(request, kRequest, 33);
    // The queried address goes into request offset 25, little-endian.
    putLe32(request + 25, 112);
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);

    handleGetBoundTimeRequest(peers_, 1, request);  // not bound: no answer
    EXPECT_TRUE(peers_.sent().empty());
    DeviceHolder holder;
    holder.boundAt = now.tv_sec - 50;
    peers_.holders[112] = holder;
    handleGetBoundTimeRequest(peers_, 1, request);
    ASSERT_EQ(peers_.sent().size(), 1u);
    std::vector<uint8_t> bound = peers_.sent()[0].bytes;
    EXPECT_EQ(bound[0], MSG_GET_BOUND_TIME_REPLY);
    // The bound reply has length 8 at 29 and a 64-bit second count at 33; boundAt was set 50
    // seconds back, so the count is at least 50.
    EXPECT_EQ(getLe32(&bound[29]), 8u);
    EXPECT_EQ(std::vector<uint8_t>(bound.begin() + 5, bound.begin() + 29),
              std::vector<uint8_t>(request + 5, request + 29));
    const auto seconds = static_cast<int64_t>(getLe64(&bound[33]));
    EXPECT_GE(seconds, 50);

    handleGetIdleTimeRequest(table_, peers_, 1, request);  // never carried out a request
    uint8_t unmanaged[33];
    memcpy(unmanaged, kRequest, 33);
    putLe32(unmanaged + 25, 999);
    handleGetIdleTimeRequest(table_, peers_, 1, unmanaged);
    table_.withRecord(112, [&](DeviceRecord& d) { d.lastRequestTime = {now.tv_sec - 100, 0}; });
    handleGetIdleTimeRequest(table_, peers_, 1, request);
    std::vector<FakePeers::Sent> sent = peers_.sent();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[1].bytes[0], MSG_GET_IDLE_TIME_REPLY);
    // A device that never carried out a request and an unlisted address both answer 0x80000000;
    // the unlisted reply still carries 999 at 25.
    EXPECT_EQ(getLe32(&sent[1].bytes[33]), 0x80000000u);
    EXPECT_EQ(getLe32(&sent[2].bytes[33]), 0x80000000u);
    EXPECT_EQ(getLe32(&sent[2].bytes[25]), 999u);
    // Once lastRequestTime is 100 seconds back, the reply is at least 100 and below 0x80000000.
    EXPECT_GE(getLe32(&sent[3].bytes[33]), 100u);
    EXPECT_LT(getLe32(&sent[3].bytes[33]), 0x80000000u);
}

}  // namespace
}  // namespace kestrun
