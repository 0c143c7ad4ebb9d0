// Hub ports on fixture trees: the port status and its synthesis from the
// speed, port power through the parent hub (also a root hub's), the entry
// that switches a vanished device's port on again, the USB 3 companion hub,
// port claims, and the port threads' shutdown.
#include "devices/hub_ports.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "devices/device_table.h"
#include "devices/discovery.h"
#include "tests/devices/sysfs_device_test.h"
#include "tests/devices/sysfs_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/transfer/fake_usbfs.h"

namespace kestrun {
namespace {

using testing::FakePeers;
using testing::FakeUsbfs;
using testing::findListed;
using testing::LogCapture;
using testing::SysfsFixture;

// An 18-byte string whose first byte is its own length and whose bytes 2 and 3 hold bcdUsb low
// byte first; 0x0210 gives 0x10 then 0x02.
std::string deviceDescriptor(uint16_t bcdUsb) {
    std::string d(18, '\0');
    d[0] = 18;
    d[1] = 1;
    d[2] = static_cast<char>(bcdUsb & 0xff);
    d[3] = static_cast<char>(bcdUsb >> 8);
    d[4] = 9;
    return d;
}

// Nine bytes, with the port count at byte 2 and the characteristics at byte 3; every hub here
// shares the other bytes.
std::string hubDescriptor(uint8_t ports, uint8_t characteristics) {
    return std::string{9, 0x29, static_cast<char>(ports), static_cast<char>(characteristics), 0, 50,
                       0, 0,    static_cast<char>(0xff)};
}

// A hub's answers to readHubInfo.
void hubInfo(FakeUsbfs& usbfs, const std::string& node, uint16_t bcdUsb, uint8_t ports,
             uint8_t characteristics) {
    // Registers two replies per node: the 18-byte read with value 0x0100, then a class read whose
    // value follows bcdUsb. The value is 0x2900 below 0x0300 and 0x2a00 from 0x0300 on, so a
    // 0x0210 hub and a 0x0300 half answer different requests.
    usbfs.setReply(node, 0x80, 6, 0x0100, 0, deviceDescriptor(bcdUsb));
    usbfs.setReply(node, 0xa0, 6, bcdUsb < 0x0300 ? 0x2900 : 0x2a00, 0,
                   hubDescriptor(ports, characteristics));
}

// The port power requests seen, without the reads around them.
std::vector<std::string> powerRequests(FakeUsbfs& usbfs) {
    std::vector<std::string> out;
    for (const std::string& r : usbfs.requests()) {
        // The fake records each request as node, type, request, value and index in hex, so " 23 "
        // keeps only type 0x23 requests, the power switches.
        if (r.find(" 23 ") != std::string::npos) out.push_back(r);
    }
    return out;
}

// Takes a record off the list as an unmanage does, closing its hub handle.
void unlist(DeviceTable& table, uint32_t address) {
    std::unique_ptr<DeviceRecord> d = table.remove(address);
    // An ASSERT in this helper ends only the helper, not the calling test.
    ASSERT_NE(d, nullptr);
}

class HubPortsTest : public testing::SysfsDeviceTest {
  protected:
    // Built from the base fixture's table and usbfs_, which already exist when this member is
    // constructed.
    HubPorts ports_{manager_.table(), usbfs_};
};

TEST_F(HubPortsTest, PortStatusFromTheHubOrFromTheSpeed) {
    std::string root = fx_.add({.name = "usb1", .deviceClass = 9, .maxchild = 4});
    std::string hub = fx_.add({.name = "1-1", .deviceClass = 9, .maxchild = 4});
    fx_.add({.name = "1-1.2"});
    fx_.add({.name = "1-2", .speed = "1.5"});  // on the root hub's port 2
    fx_.add({.name = "1-4"});
    // A hub whose node cannot be opened: its devices have no hub handle.
    std::string closed = fx_.add({.name = "1-3", .deviceClass = 9, .maxchild = 4});
    // These speeds give the synthesized words 0x0303, 0x0103, 0x0503 and 0x0103 for 131 to 134
    // below, each with result -19.
    const char* speeds[] = {"1.5", "12", "480", "5000"};
    for (int i = 0; i < 4; ++i) {
        fx_.add({.name = "1-3." + std::to_string(i + 1), .speed = speeds[i]});
    }
    // With open failing, hub 1-3 gets no hub handle, so its four children are answered from their
    // speed alone.
    usbfs_.failOpen(closed);
    // wPortStatus, then a wPortChange that is not reported.
    usbfs_.setReply(hub, 0xa3, 0, 0, 2, std::string{0x03, 0x05, 0x01, 0x00});
    usbfs_.setReply(root, 0xa3, 0, 0, 2, std::string{0x03, 0x03, 0x00, 0x00});
    // Port 4 of the root hub fails, so 14 gets -1 and a zeroed word rather than one made from its
    // speed.
    usbfs_.setReply(root, 0xa3, 0, 0, 4, "", -EPIPE);
    enumerateDevices(manager_, admission_);

    struct Case {
        uint32_t address;
        int32_t status;
        uint16_t portStatus;
    } cases[] = {
        {112, 4, 0x0503},   {12, 4, 0x0303},    {14, -1, 0},        {131, -19, 0x0303},
        {132, -19, 0x0103}, {133, -19, 0x0503}, {134, -19, 0x0103}, {999, -19, 0},
    };
    for (const Case& c : cases) {
        // Starting at 0xffff shows the word is written in every case, and zeroed when nothing is
        // known, as for 14 and 999.
        uint16_t portStatus = 0xffff;
        EXPECT_EQ(ports_.getPortStatus(c.address, &portStatus), c.status) << c.address;
        EXPECT_EQ(portStatus, c.portStatus) << c.address;
    }
    // Only three reads reach usbfs: the children of 1-3 have no handle, and 999 has no record.
    std::vector<std::string> expected = {hub + " a3 0 0 2", root + " a3 0 0 2", root + " a3 0 0 4"};
    EXPECT_EQ(usbfs_.requests(), expected);
}

TEST_F(HubPortsTest, PortPowerThroughTheParentHub) {
    std::string root = fx_.add({.name = "usb1", .deviceClass = 9, .maxchild = 4});
    std::string hub = fx_.add({.name = "1-1", .deviceClass = 9, .maxchild = 4});
    fx_.add({.name = "1-1.2"});
    fx_.add({.name = "1-2"});
    fx_.add({.name = "1-4"});
    // Power off is request 1 and power on is request 3, both with value 8 and the port as index.
    // Only root port 4 is made to fail, so 14 gets -1.
    usbfs_.setReply(root, 0x23, 1, 8, 4, "", -EPIPE);
    enumerateDevices(manager_, admission_);

    struct Case {
        uint32_t address;
        bool on;
        int result;
        std::vector<std::string> requests;
    } cases[] = {
        {112, false, 0, {hub + " 23 1 8 2"}},
        {112, true, 0, {hub + " 23 3 8 2"}},
        // A device on a root hub's port, although the root hub is not managed.
        {12, false, 0, {root + " 23 1 8 2"}},
        {14, false, -1, {root + " 23 1 8 4"}},
        // Never managed, no entry: nothing is sent and nothing logged.
        {999, true, -19, {}},
    };
    for (const Case& c : cases) {
        // Counting first keeps only the requests this case sends.
        size_t before = powerRequests(usbfs_).size();
        EXPECT_EQ(ports_.switchHubPortPower(c.address, c.on), c.result) << c.address;
        std::vector<std::string> all = powerRequests(usbfs_);
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
                  c.requests)
            << c.address;
    }
    // find equal to rfind means at most one failure line. With the next check this means exactly
    // one, from 14, while 999 logs nothing.
    EXPECT_EQ(log_.text().find("switchHubPortPower failed"),
              log_.text().rfind("switchHubPortPower failed"));
    EXPECT_TRUE(logged("switchHubPortPower failed -1"));
}

TEST_F(HubPortsTest, VanishedDeviceIsSwitchedOnWhereItWas) {
    std::string root = fx_.add({.name = "usb1", .deviceClass = 9, .maxchild = 4});
    std::string hub = fx_.add({.name = "1-1", .deviceClass = 9, .maxchild = 4});
    fx_.add({.name = "1-1.2"});
    fx_.add({.name = "1-2"});
    enumerateDevices(manager_, admission_);

    // Each switch-off leaves an entry behind once the record is gone. The entry for 12 holds the
    // root hub's node, although the root hub is not on the list.
    for (uint32_t address : {112u, 12u}) {
        ASSERT_EQ(ports_.switchHubPortPower(address, false), 0);
        unlist(manager_.table(), address);  // gone with the power
    }
    // 112 by its managed hub, 12 by the root hub's node the entry kept.
    EXPECT_EQ(ports_.switchHubPortPower(112, true), 0);
    EXPECT_EQ(ports_.switchHubPortPower(12, true), 0);
    // The hub gone as well: the entry's node still names it.
    unlist(manager_.table(), 11);
    // With hub 11 unlisted as well, the entry for 112 still reaches the hub's node, giving the
    // fifth request below.
    EXPECT_EQ(ports_.switchHubPortPower(112, true), 0);
    std::vector<std::string> expected = {hub + " 23 1 8 2", root + " 23 1 8 2", hub + " 23 3 8 2",
                                         root + " 23 3 8 2", hub + " 23 3 8 2"};
    EXPECT_EQ(powerRequests(usbfs_), expected);
    // Entries stay after switching on: one for 112 and one for 12. Switching 112 on again adds
    // none.
    EXPECT_EQ(ports_.portPowerEntries(), 2u);
}

// A USB 3 hub's two halves on a fixture with decoys; each case changes the
// companion's answers.
TEST(HubPortsCompanion, PowerReachesTheHubWithTheSameContainerId) {
    struct Case {
        const char* name;
        // The defaults describe a matching companion: four ports, characteristics 0x01 and the
        // hub's id base 0x40. Each case changes only what it names.
        uint8_t ports = 4;
        uint8_t characteristics = 0x01;
        uint8_t idBase = 0x40;
        bool companionBos = true;
        bool hubBos = true;
        int hubResult = 0;
        int companionResult = 0;
        int result = 0;
        bool reachesCompanion = true;
    } cases[] = {
        {.name = "same"},
        {.name = "other port count", .ports = 7, .reachesCompanion = false},
        // Only the power-switching bits count.
        {.name = "other mode", .characteristics = 0x02, .reachesCompanion = false},
        {.name = "same mode, other bits", .characteristics = 0x09},
        {.name = "other id", .idBase = 0x41, .reachesCompanion = false},
        {.name = "no BOS on the companion", .companionBos = false, .reachesCompanion = false},
        {.name = "hub without an id", .hubBos = false, .reachesCompanion = false},
        {.name = "companion's result stands", .hubResult = -EPIPE},
        {.name = "companion fails", .companionResult = -EPIPE, .result = -1},
    };
    // Every case gets a fresh fixture, fake usbfs and manager, so replies and recorded requests
    // never carry over between cases.
    for (const Case& c : cases) {
        SysfsFixture fx;
        FakeUsbfs usbfs;
        FakePeers peers;
        DeviceManager manager(peers, usbfs);
        LogCapture log;
        AdmissionLists lists;
        HubPorts ports(manager.table(), usbfs);
        fx.add({.name = "usb1", .deviceClass = 9, .maxchild = 4});
        // usb2 has bcdUsb 0x0300, and 2-1 on it is the half meant as the companion of 1-1.
        fx.add({.name = "usb2", .deviceClass = 9, .bcdUsb = 0x0300, .maxchild = 4});
        std::string hub =
            fx.add({.name = "1-1", .deviceClass = 9, .bcdUsb = 0x0210, .maxchild = 4});
        std::string half =
            fx.add({.name = "2-1", .deviceClass = 9, .bcdUsb = 0x0300, .maxchild = 4});
        // A hub with the same shape and another id, and a device with the id.
        std::string decoy = fx.add({.name = "1-2", .deviceClass = 9, .bcdUsb = 0x0210});
        std::string device = fx.add({.name = "1-3"});
        fx.add({.name = "1-1.2"});
        hubInfo(usbfs, hub, 0x0210, 4, 0x01);
        hubInfo(usbfs, half, 0x0300, c.ports, c.characteristics);
        hubInfo(usbfs, decoy, 0x0210, 4, 0x01);
        if (c.hubBos) usbfs.setBos(hub, testing::bosWithContainerId(0x40));
        if (c.companionBos) usbfs.setBos(half, testing::bosWithContainerId(c.idBase));
        usbfs.setBos(decoy, testing::bosWithContainerId(0x50));
        usbfs.setBos(device, testing::bosWithContainerId(0x40));
        // Port 2 power-off results. When only the hub fails, the overall result is still 0; when
        // the companion fails, the result is -1.
        usbfs.setReply(hub, 0x23, 1, 8, 2, "", c.hubResult);
        usbfs.setReply(half, 0x23, 1, 8, 2, "", c.companionResult);
        enumerateDevices(manager, lists);

        EXPECT_EQ(ports.switchHubPortPower(112, false), c.result) << c.name;
        std::vector<std::string> expected = {hub + " 23 1 8 2"};
        if (c.reachesCompanion) expected.push_back(half + " 23 1 8 2");
        EXPECT_EQ(powerRequests(usbfs), expected) << c.name;
        // Each iteration resets its own table, as the fixtures' TearDown does after a test.
        testing::resetDeviceState(manager.table());
    }
}

TEST_F(HubPortsTest, ClientPortPowerOnAHubIsRepeatedOnItsCompanion) {
    fx_.add({.name = "usb1", .deviceClass = 9, .maxchild = 4});
    fx_.add({.name = "usb2", .deviceClass = 9, .bcdUsb = 0x0300, .maxchild = 4});
    std::string hub = fx_.add({.name = "1-1", .deviceClass = 9, .bcdUsb = 0x0210, .maxchild = 4});
    std::string half = fx_.add({.name = "2-1", .deviceClass = 9, .bcdUsb = 0x0300, .maxchild = 4});
    hubInfo(usbfs_, hub, 0x0210, 4, 0x01);
    hubInfo(usbfs_, half, 0x0300, 4, 0x01);
    usbfs_.setBos(hub, testing::bosWithContainerId(0x40));
    usbfs_.setBos(half, testing::bosWithContainerId(0x40));
    // Only the companion fails the port 3 power-on, so the result must be its -EPIPE.
    usbfs_.setReply(half, 0x23, 3, 8, 3, "", -EPIPE);
    enumerateDevices(manager_, admission_);
    ASSERT_NE(findListed(manager_.table(), 11), nullptr);

    // The client's own handle of the hub: its requests reach the fixture's.
    int fd = usbfs_.openNode(hub.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // The responder forwards each control request on the handle to fd, so those requests are
    // recorded under the hub's node.
    auto device = std::make_shared<test::FakeDevice>();
    device->setControlResponder(
        [&](uint8_t rt, uint8_t rq, uint16_t v, uint16_t i, void* data, uint16_t length) {
            return usbfs_.control(fd, rt, rq, v, i, data, length, 500);
        });
    std::unique_ptr<Usbfs> handle = device->open();
    int result = 0;
    // Returns true because the request was repeated on the companion, and result receives the
    // companion's -EPIPE. The single recorded request shows that nothing was sent to the hub here.
    EXPECT_TRUE(ports_.repeatOnCompanionHub(11, *handle, 0x23, 3, 8, 3, nullptr, 0, 500, &result));
    EXPECT_EQ(result, -EPIPE);
    EXPECT_EQ(powerRequests(usbfs_), std::vector<std::string>{half + " 23 3 8 3"});
    // A hub that is not managed has no node to tell its companion by.
    EXPECT_FALSE(
        ports_.repeatOnCompanionHub(999, *handle, 0x23, 3, 8, 3, nullptr, 0, 500, &result));
    ::close(fd);

    // Only type 0x23 with request 1 or 3 and value 8 counts as port power. Another value, type or
    // request, or a read, does not.
    struct Kind {
        uint8_t rt, rq;
        uint16_t value;
        bool portPower;
    } kinds[] = {{0x23, 1, 8, true},  {0x23, 3, 8, true},  {0x23, 3, 4, false},
                 {0x21, 3, 8, false}, {0xa3, 0, 0, false}, {0x23, 2, 8, false}};
    for (const Kind& k : kinds) {
        // int{} prints the uint8_t fields as numbers rather than characters.
        EXPECT_EQ(isPortPowerRequest(k.rt, k.rq, k.value), k.portPower)
            << int{k.rt} << " " << int{k.rq} << " " << k.value;
    }
}

TEST_F(HubPortsTest, ClaimAndReleaseOnTheParentHub) {
    fx_.add({.name = "usb1", .deviceClass = 9, .maxchild = 4});
    std::string hub = fx_.add({.name = "1-1", .deviceClass = 9, .maxchild = 4});
    fx_.add({.name = "1-1.2"});
    std::string closed = fx_.add({.name = "1-3", .deviceClass = 9, .maxchild = 4});
    fx_.add({.name = "1-3.1"});
    // 1-3 cannot be opened, so 131 has no hub handle, and its claim sends nothing and logs
    // nothing.
    usbfs_.failOpen(closed);
    enumerateDevices(manager_, admission_);

    constexpr uint16_t kConn = 3;
    ports_.claimPort(kConn, 112);
    ports_.releasePort(kConn, 112);
    ports_.claimPort(kConn, 131);  // no hub handle: nothing at all
    // 999 has no record, so its claim and release send nothing and log error 19 without a port
    // number.
    ports_.claimPort(kConn, 999);
    ports_.releasePort(kConn, 999);
    // From here claims fail with -EBUSY. The fake still records them, and both warnings carry
    // error 16 and port 2.
    usbfs_.setClaimResult(-EBUSY);
    ports_.claimPort(kConn, 112);
    ports_.releasePort(kConn, 112);
    // Two successful and two failing claims of port 2 on 1-1, each release recorded with its
    // prefix.
    std::vector<std::string> expected = {hub + "#2", "release " + hub + "#2", hub + "#2",
                                         "release " + hub + "#2"};
    EXPECT_EQ(usbfs_.claims(), expected);
    for (const char* line : {
             "Dynamically CLAIMed port 2 for device 112",
             "Dynamically RELEASEd port 2 for device 112",
             "Warning, error 19 dynamically CLAIMing port for device 999, No such device",
             "Warning, error 19 dynamically RELEASEing port for device 999, No such device",
             "Warning, error 16 dynamically CLAIMing port 2 for device 112, Device or resource "
             "busy",
             "Warning, error 16 dynamically RELEASEing port 2 for device 112, Device or resource "
             "busy",
         }) {
        EXPECT_TRUE(logged(line)) << line;
    }
    EXPECT_FALSE(logged("device 131"));
}

// Any client may send claims and releases as fast as it likes, also for a
// device that is not there: each warning is logged once an interval for each
// connection, and every request still reaches the hub.
TEST_F(HubPortsTest, RepeatedClaimWarningsAreLoggedOncePerConnection) {
    fx_.add({.name = "usb1", .deviceClass = 9, .maxchild = 4});
    fx_.add({.name = "1-1", .deviceClass = 9, .maxchild = 4});
    fx_.add({.name = "1-1.2"});
    enumerateDevices(manager_, admission_);
    usbfs_.setClaimResult(-EBUSY);
    // 1000 rounds on connections 21 and 22. The calls for 999 send nothing, so only the claims for
    // 112, two per round, are recorded.
    for (int i = 0; i < 1000; ++i) {
        for (uint16_t conn : {21, 22}) {
            ports_.claimPort(conn, 999);
            ports_.releasePort(conn, 999);
            ports_.claimPort(conn, 112);
        }
    }
    EXPECT_EQ(usbfs_.claims().size(), 2000u);
    for (const char* line : {
             "Warning, error 19 dynamically CLAIMing port for device 999",
             "Warning, error 19 dynamically RELEASEing port for device 999",
             "Warning, error 16 dynamically CLAIMing port 2 for device 112",
         }) {
        // Each warning appears twice, once per connection rather than once per call.
        EXPECT_EQ(log_.count(line), 2u) << line;
    }
    // The six warnings fit well within 2000 characters; thousands of repeated lines would not.
    EXPECT_LT(log_.text().size(), 2000u) << log_.text();
}

TEST_F(HubPortsTest, PortThreadsAnswerAndStopAtShutdown) {
    fx_.add({.name = "usb1", .deviceClass = 9, .maxchild = 4});
    std::string hub = fx_.add({.name = "1-1", .deviceClass = 9, .maxchild = 4});
    fx_.add({.name = "1-1.2"});
    // Read low byte first, this gives the word 0x0103 for port 2, with result 4.
    usbfs_.setReply(hub, 0xa3, 0, 0, 2, std::string{0x03, 0x01, 0x00, 0x00});
    enumerateDevices(manager_, admission_);
    // Held by the asking connection, as a bind leaves it.
    DeviceRecord* d = findListed(manager_.table(), 112);
    ASSERT_TRUE(d != nullptr && d->transfer != nullptr);
    // The start requests below pass connection 1 as well.
    d->transfer->holderConnectionId.store(1);

    // Atomic because the callbacks run on the port threads.
    std::atomic<int32_t> status{0}, power{0};
    std::atomic<uint16_t> word{0};
    ports_.startPortStatusRequest(1, 112, [&](int32_t s, uint16_t w) {
        word = w;
        status = s;
    });
    // Adding 100 tells a callback that ran with 0 apart from the initial 0.
    ports_.startPortPowerRequest(1, 112, false, [&](int32_t s) { power = s + 100; });
    // Waits until both requests have been answered before checking.
    ports_.waitPortThreadsIdle();
    EXPECT_EQ(status.load(), 4);
    EXPECT_EQ(word.load(), 0x0103);
    EXPECT_EQ(power.load(), 100);

    // Closed: refused, answered at once on the caller's thread, nothing sent.
    ports_.stopPortThreads();
    size_t before = usbfs_.requests().size();
    ports_.startPortStatusRequest(1, 112, [&](int32_t s, uint16_t w) {
        word = w;
        status = s;
    });
    ports_.startPortPowerRequest(1, 112, true, [&](int32_t s) { power = s; });
    // Checked without waiting, because while stopped both refusals were answered on this thread
    // before the calls returned.
    EXPECT_EQ(status.load(), -19);
    EXPECT_EQ(word.load(), 0);
    EXPECT_EQ(power.load(), -19);
    EXPECT_EQ(usbfs_.requests().size(), before);
    // A power cycle is not started either; after a start it is again.
    ports_.startPortPowerCycle(112);
    EXPECT_TRUE(logged("Not power cycling the port of device 112, error 108"));
    EXPECT_EQ(usbfs_.requests().size(), before);
    // A zero delay means the cycle does not wait between off and on.
    ports_.setPortCycleDelay(std::chrono::milliseconds(0));
    ports_.startPortThreads();
    ports_.startPortPowerCycle(112);
    ports_.waitPortThreadsIdle();
    std::vector<std::string> switched = powerRequests(usbfs_);
    // The cycle's last two requests are off (request 1) then on (request 3) for port 2 of 1-1.
    ASSERT_GE(switched.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(switched.end() - 2, switched.end()),
              (std::vector<std::string>{hub + " 23 1 8 2", hub + " 23 3 8 2"}));
}

}  // namespace
}  // namespace kestrun
