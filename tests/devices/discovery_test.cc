// Device records built from fixture sysfs trees: enumeration, the record's
// fields and their fallbacks, announcements, and the discovery lock.
#include "devices/discovery.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <csignal>
#include <thread>

#include "devices/bind.h"
#include "devices/device_info.h"
#include "devices/device_settings.h"
#include "devices/message_bytes.h"
#include "devices/sysfs.h"
#include "tests/devices/sysfs_device_test.h"
#include "tests/devices/sysfs_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace kestrun {
namespace {

using testing::FakePeers;
using testing::FakeUsbfs;
using testing::findListed;
using testing::FixtureDevice;
using testing::listedDevices;
using testing::LogCapture;
using testing::SysfsFixture;

// Checks the two parsing tables: the port is the number after the last dot or dash of the final
// path component, kept to its low eight bits, so 1-300 gives 300 & 0xff = 44, and a root hub name
// such as usb1 gives 0.
TEST(DiscoveryTables, PortAndSpeed) {
    struct Port {
        const char* path;
        uint8_t port;
    } ports[] = {
        {"/sys/bus/usb/devices/1-1.2", 2},
        {"/sys/bus/usb/devices/2-3", 3},
        {"/sys/bus/usb/devices/1-1.2.14", 14},
        {"/devices/pci0000:00/0000:00:14.0/usb1/1-2", 2},
        {"/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1.3", 3},
        {"/sys/bus/usb/devices/usb1", 0},
        {"/sys/bus/usb/devices/1-300", 44},  // the low 8 bits
    };
    for (const Port& p : ports) EXPECT_EQ(portFromPath(p.path), p.port) << p.path;
    // Speed text maps by bus rate: 1.5 gives 0, 12 gives 1, 480 gives 2, and every rate of 5000 or
    // above tested here gives 3, named Super.
    struct Speed {
        const char* text;
        uint8_t speed;
        const char* name;
    } speeds[] = {{"1.5", 0, "Low"},    {"12", 1, "Full"},     {"480", 2, "High"},
                  {"5000", 3, "Super"}, {"10000", 3, "Super"}, {"20000", 3, "Super"}};
    for (const Speed& s : speeds) {
        EXPECT_EQ(speedFromText(s.text), s.speed) << s.text;
        EXPECT_STREQ(speedName(speedFromText(s.text)), s.name) << s.text;
    }
}

// The base supplies fx_, usbfs_, peers_, manager_, admission_ and logged(); each test below only
// adds devices and runs discovery.
class DiscoveryTest : public testing::SysfsDeviceTest {};

TEST_F(DiscoveryTest, EnumerationBuildsCompleteRecords) {
    // The standard tree holds root hub usb1, hub 1-1 and device 1-1.2; an address is the name's
    // digits run together, so 1-1.2 is 112 and 1-1 is 11.
    fx_.addStandardTree();
    enumerateDevices(manager_, admission_);

    std::vector<DeviceRecord*> listed = listedDevices(manager_.table());
    ASSERT_EQ(listed.size(), 2u);  // the root hub is never managed
    DeviceRecord* d = findListed(manager_.table(), 112);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->idVendor, 0x046d);
    EXPECT_EQ(d->idProduct, 0xc52b);
    EXPECT_STREQ(d->manufacturer, "Logitech");
    EXPECT_STREQ(d->product, "Receiver");
    EXPECT_STREQ(d->serial, "ABC");
    EXPECT_EQ(d->speed, 2);
    EXPECT_EQ(d->port, 2);
    // The parent hub's address comes from the path one level up, 1-1 giving 11.
    EXPECT_EQ(d->parentHubAddress, 11u);
    EXPECT_EQ(d->state, DEVICE_AVAILABLE);
    EXPECT_EQ(d->sysfsPath, std::string(testing::kPciDir) + "/usb1/1-1/1-1.2");
    EXPECT_STREQ(d->devicePath, fx_.path("/dev/bus/usb/001/003").c_str());
    EXPECT_TRUE(d->transfer && d->transfer->handle.isOpen());
    EXPECT_GE(d->parentHubFd.get(), 0);
    // The node already exists in this tree, so nothing is created, and a device that is not a hub
    // reports no ports.
    EXPECT_EQ(d->nodeCreated, 0);
    EXPECT_EQ(d->portCount, 0);
    // The transfer side carries its own address field, which must match the record's.
    EXPECT_EQ(d->transfer->deviceAddress, d->deviceAddress);
    // The descriptor buffer holds the raw sysfs descriptors, starting with the 18-byte device
    // descriptor whose first byte is its own length.
    EXPECT_EQ(d->descriptors[0], 18);
    EXPECT_EQ(d->descriptors[27 + 5], 0xff);

    DeviceRecord* hub = findListed(manager_.table(), 11);
    ASSERT_NE(hub, nullptr);
    // The hub's port count comes from its maxchild of 4, and it sits on port 1 of root hub usb1,
    // which counts as address 1.
    EXPECT_EQ(hub->portCount, 4);
    EXPECT_EQ(hub->port, 1);
    EXPECT_EQ(hub->parentHubAddress, 1u);

    EXPECT_TRUE(
        logged("Found High speed device [046d:c52b] \"Logitech, Receiver\" at address 112"));

    // Each record's three threads start once it is complete.
    std::vector<std::string> calls = peers_.calls();
    // Each listed entry must appear among the recorded peer calls, for device 112 and for hub 11.
    for (const char* t :
         {"op 112 complete", "rt 112 complete", "cd 112 complete", "op 11 complete"}) {
        EXPECT_NE(std::find(calls.begin(), calls.end(), t), calls.end()) << t;
    }

    // Announced: the device to everybody, the hub to hub-aware clients.
    std::vector<FakePeers::Sent> sent = peers_.sent();
    // Two messages only, one per managed record; the root hub is never announced.
    ASSERT_EQ(sent.size(), 2u);
    for (const FakePeers::Sent& s : sent) {
        // Each message is a 33-byte header and a 539-byte device-info body; the address sits 132
        // bytes into the body and the state at 136.
        ASSERT_EQ(s.bytes.size(), 33u + 539u);
        EXPECT_EQ(s.bytes[0], MSG_DEVICE_INFO);
        uint32_t address = getLe32(&s.bytes[33 + 132]);
        // Connection -1 reaches everybody and -2 only hub-aware clients, so the hub's announcement
        // must be the -2 one.
        EXPECT_EQ(s.connection, address == 11 ? -2 : -1) << address;
        EXPECT_EQ(s.bytes[33 + 136], DEVICE_AVAILABLE);
    }
}

TEST_F(DiscoveryTest, SpeedsAndTextFallbacks) {
    // A root hub with eight ports parents devices 1-1 to 1-8, so each gets a two-digit address
    // such as 18.
    fx_.add({.name = "usb1", .deviceClass = 9, .maxchild = 8});
    // A missing product falls back to 0x and the product id in four hex digits, a missing
    // manufacturer to the vendor id the same way, and underscores become spaces.
    struct Case {
        FixtureDevice device;
        uint8_t speed;
        const char* manufacturer;
        const char* product;
        const char* logWord;
    } cases[] = {
        {{.name = "1-1", .speed = "1.5"}, 0, "Acme", "Widget", "Found Low speed"},
        {{.name = "1-2", .speed = "12"}, 1, "Acme", "Widget", "Found Full speed"},
        {{.name = "1-3", .speed = "5000"}, 3, "Acme", "Widget", "Found Super speed"},
        {{.name = "1-4", .speed = "10000"}, 3, "Acme", "Widget", nullptr},
        {{.name = "1-5", .productId = 0xbeef, .product = std::nullopt},
         2,
         "Acme",
         "0xbeef",
         nullptr},
        {{.name = "1-6", .vendorId = 0x0abc, .manufacturer = std::nullopt},
         2,
         "0x0abc",
         "Widget",
         nullptr},
        {{.name = "1-7", .manufacturer = "Foo_Bar_Inc"}, 2, "Foo Bar Inc", "Widget", nullptr},
        {{.name = "1-8", .product = std::string(100, 'p'), .manufacturer = std::string(70, 'm')},
         2,
         nullptr,
         nullptr,
         nullptr},
    };
    // Fields a case leaves out keep the defaults of FixtureDevice, which give speed 2 and Acme and
    // Widget; a null expectation skips that check.
    for (const Case& c : cases) fx_.add(c.device);
    enumerateDevices(manager_, admission_);
    for (const Case& c : cases) {
        DeviceRecord* d = findListed(manager_.table(), deviceAddressFromPath(c.device.name));
        ASSERT_NE(d, nullptr) << c.device.name;
        EXPECT_EQ(d->speed, c.speed) << c.device.name;
        if (c.manufacturer != nullptr) {
            EXPECT_STREQ(d->manufacturer, c.manufacturer);
        }
        if (c.product != nullptr) {
            EXPECT_STREQ(d->product, c.product);
        }
        if (c.logWord != nullptr) {
            EXPECT_TRUE(logged(c.logWord)) << c.logWord;
        }
    }
    // 1-8 has address 18; its 100- and 70-character strings are cut to 63 characters each.
    DeviceRecord* cut = findListed(manager_.table(), 18);
    EXPECT_EQ(std::string(cut->product), std::string(63, 'p'));
    EXPECT_EQ(std::string(cut->manufacturer), std::string(63, 'm'));
}

TEST_F(DiscoveryTest, ContainerIdsOfHubsAndParents) {
    // The root hub usb2 only anchors the tree; its node path is not used.
    std::string rootNode =
        fx_.add({.name = "usb2", .deviceClass = 9, .bcdUsb = 0x0300, .maxchild = 4});
    std::string usb2Hub =
        fx_.add({.name = "2-1", .deviceClass = 9, .bcdUsb = 0x0200, .maxchild = 4});
    std::string usb3Hub =
        fx_.add({.name = "2-2", .deviceClass = 9, .bcdUsb = 0x0210, .maxchild = 4});
    fx_.add({.name = "2-2.1"});
    // Both hubs get a BOS with a container id, but only the hub at bcdUSB 0x0210 has it read.
    usbfs_.setBos(usb2Hub, testing::bosWithContainerId(0x10));
    usbfs_.setBos(usb3Hub, testing::bosWithContainerId(0x20));
    (void)rootNode;
    enumerateDevices(manager_, admission_);

    uint8_t zero[16] = {};
    // 2-1 runs together to 21 and 2-2 to 22.
    DeviceRecord* oldHub = findListed(manager_.table(), 21);
    ASSERT_NE(oldHub, nullptr);
    EXPECT_EQ(memcmp(oldHub->containerId, zero, 16), 0);  // bcdUSB 0x0200: not read
    DeviceRecord* newHub = findListed(manager_.table(), 22);
    ASSERT_NE(newHub, nullptr);
    EXPECT_EQ(newHub->containerId[0], 0x20);
    // 2-2.1 gets address 221; it takes its parent hub's container id, while its own stays zero
    // since no BOS was set for it.
    DeviceRecord* child = findListed(manager_.table(), 221);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->parentContainerId[0], 0x20);
    EXPECT_EQ(memcmp(child->containerId, zero, 16), 0);
}

TEST_F(DiscoveryTest, ParentHubThatCannotBeOpened) {
    fx_.add({.name = "usb1", .deviceClass = 9, .maxchild = 4});
    std::string hubNode = fx_.add({.name = "1-1", .deviceClass = 9, .bcdUsb = 0x0210});
    fx_.add({.name = "1-1.3"});
    usbfs_.setBos(hubNode, testing::bosWithContainerId(0x30));
    // The hub's node cannot be opened, error 13 as the log line shows, so its BOS is not read and
    // its child has no parent descriptor.
    usbfs_.failOpen(hubNode);
    enumerateDevices(manager_, admission_);
    DeviceRecord* d = findListed(manager_.table(), 113);
    ASSERT_NE(d, nullptr);
    // -1 marks the missing parent hub descriptor, and the parent container id stays zero although
    // the hub has a BOS.
    EXPECT_EQ(d->parentHubFd.get(), -1);
    uint8_t zero[16] = {};
    EXPECT_EQ(memcmp(d->parentContainerId, zero, 16), 0);
    // The hub itself cannot be opened read-write either: it is not managed.
    EXPECT_EQ(findListed(manager_.table(), 11), nullptr);
    EXPECT_TRUE(logged("Error 13 opening device (" + hubNode + ") file descriptor"));
}

TEST_F(DiscoveryTest, UnusableDevicesStayUnmanaged) {
    fx_.add({.name = "usb1", .deviceClass = 9, .maxchild = 4});
    // An empty descriptors file and an empty speed each stop a record before it is listed, and
    // each failure logs its sysfs path.
    fx_.add({.name = "1-1", .descriptors = ""});
    fx_.add({.name = "1-2"});
    fx_.set("1-2", "speed", "");
    enumerateDevices(manager_, admission_);
    EXPECT_TRUE(listedDevices(manager_.table()).empty());
    EXPECT_TRUE(logged("reading device descriptors (/sys/bus/usb/devices/1-1)"));
    EXPECT_TRUE(logged("reading device speed at /sys/bus/usb/devices/1-2"));
}

TEST_F(DiscoveryTest, OneRecordPerAddress) {
    // 1-12 and 11-2 both run together to address 112; only one record at 112 is kept, and a second
    // enumeration adds none.
    fx_.add({.name = "usb1", .deviceClass = 9, .maxchild = 12});
    fx_.add({.name = "usb11", .deviceClass = 9, .maxchild = 2});
    fx_.add({.name = "1-12", .vendorId = 0x1111});
    fx_.add({.name = "11-2", .vendorId = 0x2222});
    enumerateDevices(manager_, admission_);
    enumerateDevices(manager_, admission_);  // a rescan adds nothing
    std::vector<DeviceRecord*> listed = listedDevices(manager_.table());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]->deviceAddress, 112u);
}

// Work accepted on a device's handle (the opening the engine's holder check
// saw) waits for its turn, perhaps across an unplug: a record that discovery
// makes later at the same address, held by the same client, must not take
// it. The records the daemon builds number their openings together.
TEST_F(DiscoveryTest, ALaterRecordAtTheAddressNeverTakesTheOldOnesWork) {
    fx_.addStandardTree();
    fx_.add({.name = "1-1.3"});
    // The engine reads the manager's directory and operations, so it sees the records discovery
    // builds.
    TransferEngine engine{&manager_.directory(), &manager_.operations(), TransferSettings{}};
    constexpr uint16_t kHolder = 5;
    // Marks every listed record's transfer as held by client 5, as a client would after taking the
    // device.
    auto holdAll = [&] {
        for (DeviceRecord* d : listedDevices(manager_.table())) {
            ASSERT_NE(d->transfer, nullptr) << d->deviceAddress;
            d->transfer->holderConnectionId.store(kHolder);
        }
    };
    enumerateDevices(manager_, admission_);
    holdAll();
    // The opening number is what accepted work carries; 112 and 113 get different numbers because
    // openings are numbered across records.
    const uint64_t accepted = engine.openingHeldBy(112, kHolder);
    ASSERT_NE(accepted, 0u);
    EXPECT_NE(engine.openingHeldBy(113, kHolder), accepted);

    // Unplug: once unmanaged, the old opening can no longer acquire the handle.
    unmanageDevice(manager_, 112, true);
    EXPECT_FALSE(engine.acquireHandle(112, kHolder, accepted));
    enumerateDevices(manager_, admission_);  // plugged in again
    holdAll();
    // The new record at 112 gets a fresh opening number, and only that number acquires the handle.
    const uint64_t now = engine.openingHeldBy(112, kHolder);
    ASSERT_NE(now, 0u);
    EXPECT_NE(now, accepted);
    EXPECT_FALSE(engine.acquireHandle(112, kHolder, accepted));
    EXPECT_TRUE(engine.acquireHandle(112, kHolder, now));
}

TEST_F(DiscoveryTest, HotplugAddOfAKernelDevpath) {
    fx_.addStandardTree();
    // The kernel devpath is the sysfs path without its leading /sys, which substr(4) drops, and
    // the record stores it with /sys put back.
    std::string devpath = std::string(testing::kPciDir).substr(4) + "/usb1/1-1/1-1.2";
    processHotplugAdd(manager_, admission_, devpath);
    DeviceRecord* d = findListed(manager_.table(), 112);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->parentHubAddress, 11u);
    EXPECT_EQ(d->port, 2);
    EXPECT_EQ(d->sysfsPath, "/sys" + devpath);
    // A second add of the same devpath leaves one record; the hotplug add makes only the named
    // device, not its hub.
    processHotplugAdd(manager_, admission_, devpath);
    EXPECT_EQ(listedDevices(manager_.table()).size(), 1u);
}

// A sysfs attribute comes a page per read; the whole descriptors file counts.
TEST_F(DiscoveryTest, DescriptorsReadToTheEnd) {
    fx_.add({.name = "usb1", .deviceClass = 9, .maxchild = 4});
    FixtureDevice big{.name = "1-1", .vendorId = 0x0bad};
    std::string content = testing::buildDescriptors(big);
    content[2] = 0;  // wTotalLength of the configuration: 5000
    // The configuration's total length, counted from byte 18, becomes 5000 - 18 = 4982, little
    // endian: low byte 0x76, high byte 0x13.
    content[18 + 2] = static_cast<char>((5000 - 18) & 0xff);
    content[18 + 3] = static_cast<char>((5000 - 18) >> 8);
    // Pads to 5000 bytes and marks the last one 0x5a, so a read that stops early shows.
    content.resize(5000, '\x07');
    content[4999] = '\x5a';
    fx_.add(big);
    std::string file = fx_.path(fx_.deviceDir("1-1")) + "/descriptors";
    unlink(file.c_str());
    // A FIFO in place of the file makes each read return only what was written so far, at most the
    // first 4096 bytes.
    ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
    // A reader that stops early must fail the test, not kill it.
    signal(SIGPIPE, SIG_IGN);

    // Feeds the file in two pieces, the second only once the first is read.
    std::thread writer([&] {
        // Opening blocks until discovery opens the FIFO for reading; a failed ASSERT here only
        // leaves the lambda.
        int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, content.data(), 4096), 4096);
        // Waits until the reader has drained the pipe, so the other 904 bytes (4096 + 904 = 5000)
        // arrive only on a later read.
        testing::waitFor([&] {
            int pending = 0;
            return ioctl(fd, FIONREAD, &pending) == 0 && pending == 0;
        });
        ASSERT_EQ(::write(fd, content.data() + 4096, 904), 904);
        ::close(fd);
    });
    enumerateDevices(manager_, admission_);
    writer.join();
    DeviceRecord* d = findListed(manager_.table(), 11);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->descriptors[4999], 0x5a);
    // The byte after the 5000 read stays zero: the buffer is larger than the file and nothing past
    // its end was filled.
    EXPECT_EQ(d->descriptors[5000], 0);
}

// Enumeration, hot-plug and a rescan at once still make one record per
// device, and each is announced once.
TEST_F(DiscoveryTest, ConcurrentDiscoveryAdmitsOnce) {
    fx_.addStandardTree();
    std::string devpath = std::string(testing::kPciDir).substr(4) + "/usb1/1-1/1-1.2";
    // Twenty rounds of two enumerations racing one hotplug add; each round must end with exactly
    // the hub and the device.
    for (int round = 0; round < 20; ++round) {
        std::thread a([this] { enumerateDevices(manager_, admission_); });
        std::thread b([&] { processHotplugAdd(manager_, admission_, devpath); });
        std::thread c([this] { enumerateDevices(manager_, admission_); });
        a.join();
        b.join();
        c.join();
        ASSERT_EQ(listedDevices(manager_.table()).size(), 2u) << round;
        // Clears the records between rounds so the next round admits and announces both again.
        testing::resetDeviceState(manager_.table());
    }
    // Two announcements per round over 20 rounds gives 40; any duplicate admission would raise it.
    EXPECT_EQ(peers_.sent().size(), 40u);
}

// Makes missing device nodes in a temporary directory; the tests are skipped where creating a
// character device node is refused.
class NodeCreationTest : public DiscoveryTest {
  protected:
    void SetUp() override {
        std::string probe = dir_ / "probe";
        // A probe node shows whether mknod works here; it is removed at once.
        if (mknod(probe.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) {
            GTEST_SKIP() << "mknod not permitted here";
        }
        unlink(probe.c_str());
        setDeviceNodeDirectoryForTesting(dir_.path());
    }
    void TearDown() override {
        // An empty directory restores the default before the base teardown runs.
        setDeviceNodeDirectoryForTesting("");
        DiscoveryTest::TearDown();
    }
    testing::TempDir dir_;
};

TEST_F(NodeCreationTest, MissingNodeIsMadeAndMarked) {
    fx_.add({.name = "usb1", .deviceClass = 9, .maxchild = 4});
    // With no node in the tree, discovery must make one from the numbers in the device's uevent.
    fx_.add({.name = "1-4", .makeNode = false});
    // /dev/null's numbers: the made node is harmless to open.
    std::string uevent = fx_.uevent("1-4");
    // "MAJOR=189" is nine characters and replaced whole; the MINOR line is replaced up to its
    // newline.
    uevent.replace(uevent.find("MAJOR=189"), 9, "MAJOR=1");
    uevent.replace(uevent.find("MINOR="),
                   uevent.find('\n', uevent.find("MINOR=")) - uevent.find("MINOR="), "MINOR=3");
    fx_.set("1-4", "uevent", uevent);
    enumerateDevices(manager_, admission_);
    DeviceRecord* d = findListed(manager_.table(), 14);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->nodeCreated, 1);
    // The made node is named from the bus path with slashes turned to underscores, and the record
    // marks it as created.
    EXPECT_STREQ(d->devicePath, (dir_ / "bus_usb_001_002").c_str());
}

}  // namespace
}  // namespace kestrun
