// Sysfs and device-node helpers, the device address rule and the Container ID
// parser, on fixture trees.
#include "devices/sysfs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "devices/container_id.h"
#include "devices/device_address.h"
#include "devices/device_settings.h"
#include "tests/devices/sysfs_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace kestrun {
namespace {

using testing::FixtureDevice;
using testing::LogCapture;
using testing::SysfsFixture;
using testing::TempDir;

// The address joins the digits of the last path component, so 1-1.2 gives 112 and usb2 gives 2;
// 1-12 and 11-2 both give 112, a name without digits gives 0, and a value past 2147483647 is held
// at 2147483647.
TEST(DeviceAddress, DigitsOfTheLastComponent) {
    struct Case {
        const char* path;
        uint32_t address;
    } cases[] = {
        {"1-1.2", 112},
        {"3-4", 34},
        {"usb2", 2},
        {"/sys/bus/usb/devices/1-1.2", 112},
        {"/devices/pci0000:00/0000:00:14.0/usb1/1-2", 12},
        {"1-12", 112},
        {"11-2", 112},
        {"usb11", 11},
        {"none", 0},
        {"", 0},
        {"9-9.9.9.9.9.9.9", 99999999},
        {"2147483647", 2147483647},
        {"2147483648", 2147483647},
        {"1234567890123456789", 2147483647},
    };
    for (const Case& c : cases) EXPECT_EQ(deviceAddressFromPath(c.path), c.address) << c.path;
}

// A device name is a bus-port name such as 1-1.2, or usbN; interface names with a colon, dot names
// and port1 are not. In path form only a bus-port last component passes: the root hub's path
// ending in usb1 does not.
TEST(SysfsNames, UsbDeviceNameFilter) {
    struct Case {
        const char* name;
        bool usb;
    } cases[] = {
        {"1-1.2", true},
        {"usb1", true},
        {"2-3", true},
        {"1-1.2:1.0", false},
        {".", false},
        {"..", false},
        {".1-1", false},
        {"port1", false},
        {"/devices/pci0000:00/0000:00:14.0/usb1", false},
        {"/devices/pci0000:00/0000:00:14.0/usb1/1-2", true},
        {"/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0", false},
    };
    for (const Case& c : cases) EXPECT_EQ(isUsbDeviceName(c.name), c.usb) << c.name;
    EXPECT_FALSE(isUsbDeviceName(nullptr));
}

// A key matches only at the start of a line and up to its '=', and a value longer than 127
// characters comes back cut to 127.
TEST(SysfsNames, UeventValues) {
    std::string uevent = "DEVTYPE=usb_device\nPRODUCT=46d/c52b/1201\nTYPE=0/0/0";
    EXPECT_EQ(getUeventValue(uevent, "PRODUCT"), "46d/c52b/1201");
    EXPECT_EQ(getUeventValue(uevent, "DEVTYPE"), "usb_device");
    EXPECT_EQ(getUeventValue(uevent, "TYPE"), "0/0/0");  // last line without newline
    EXPECT_EQ(getUeventValue(uevent, "DEVNAME"), std::nullopt);
    EXPECT_EQ(getUeventValue("A=" + std::string(200, 'x'), "A")->size(), 127u);
    // A key must be whole: TYPE is not found inside DEVTYPE.
    EXPECT_EQ(getUeventValue("DEVTYPE=usb_device\n", "TYPE"), std::nullopt);
}

// At most 1023 bytes are read even when the file holds 2000.
TEST(SysfsFiles, ReadsTheFirst1023Bytes) {
    SysfsFixture fx;
    testing::writeFile(fx.path("/sys/devices/x/big"), std::string(2000, 'a'));
    std::optional<std::string> text = readSysfsFile("/sys/devices/x", "big", true);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, std::string(1023, 'a'));
    // A devpath without /sys reads through /sys.
    EXPECT_TRUE(readSysfsFile("/devices/x", "big", true));

    // A missing file fails and logs errno 2 with the full path; an empty file fails too, with its
    // own log line.
    LogCapture log;
    EXPECT_FALSE(readSysfsFile("/sys/devices/x", "missing", true));
    EXPECT_NE(log.text().find("Error 2 opening device file '/sys/devices/x/missing'"),
              std::string::npos);
    testing::writeFile(fx.path("/sys/devices/x/empty"), "");
    EXPECT_FALSE(readSysfsFile("/sys/devices/x", "empty", true));
    EXPECT_NE(log.text().find("loading device file '/sys/devices/x/empty'"), std::string::npos);
}

// DEVNAME is looked for under /dev, then under /proc/bus/usb, both below the fixture root, and
// comes back relative when neither has it; an absolute DEVICE is returned as is and is preferred
// over DEVNAME.
TEST(SysfsNodes, FindDevicePath) {
    SysfsFixture fx;
    testing::writeFile(fx.path("/dev/bus/usb/001/004"), "");
    testing::writeFile(fx.path("/proc/bus/usb/001/006"), "");
    EXPECT_EQ(findDevicePath("DEVNAME=bus/usb/001/004\n"), fx.path("/dev/bus/usb/001/004"));
    EXPECT_EQ(findDevicePath("DEVNAME=bus/usb/001/006\n"), fx.path("/proc/bus/usb/001/006"));
    // Nowhere: the relative name comes back for the caller to make.
    EXPECT_EQ(findDevicePath("DEVNAME=bus/usb/001/005\n"), "bus/usb/001/005");
    // An absolute DEVICE is given back even when missing; DEVICE wins.
    EXPECT_EQ(findDevicePath("DEVICE=/proc/bus/usb/001/005\nDEVNAME=bus/usb/001/004\n"),
              "/proc/bus/usb/001/005");
    LogCapture log;
    // With neither key nothing is returned and the reason is logged.
    EXPECT_EQ(findDevicePath("TYPE=0/0/0\n"), std::nullopt);
    EXPECT_NE(log.text().find("Finding device path, neither DEVICE nor DEVNAME are available"),
              std::string::npos);
}

// The parent's node, address and path follow the fixture's counter: 1-1.2's parent 1-1 is node
// 001/002 with address 11; 1-2's parent usb1 is 001/001 with address 1.
TEST(SysfsNodes, FindParentHub) {
    SysfsFixture fx;
    fx.addStandardTree();
    fx.add({.name = "1-2"});
    CreatedNodes nodes;
    uint32_t parent = 0;
    std::string parentPath;
    EXPECT_EQ(findParentHub(nodes, "/sys/bus/usb/devices/1-1.2", &parent, &parentPath),
              fx.path("/dev/bus/usb/001/002"));
    EXPECT_EQ(parent, 11u);
    EXPECT_EQ(parentPath, std::string(testing::kPciDir) + "/usb1/1-1");
    // The hot-plug devpath form works the same.
    parent = 0;
    EXPECT_EQ(findParentHub(nodes, std::string("/devices/pci0000:00/0000:00:14.0/usb1/1-2"),
                            &parent, nullptr),
              fx.path("/dev/bus/usb/001/001"));
    EXPECT_EQ(parent, 1u);
    LogCapture log;
    // A root hub has no parent hub: nothing comes back, and nothing is logged.
    EXPECT_EQ(findParentHub(nodes, "/sys/bus/usb/devices/usb1", &parent, nullptr), std::nullopt);
    EXPECT_EQ(log.text(), "");
}

// 1-1.2 keeps the default device class 0, not a hub, so its child's lookup fails with a log line
// and leaves parent at 0.
TEST(SysfsNodes, ParentThatIsNoHub) {
    SysfsFixture fx;
    fx.addStandardTree();
    fx.add({.name = "1-1.2.1"});  // behind the non-hub 1-1.2
    CreatedNodes nodes;
    LogCapture log;
    uint32_t parent = 0;
    EXPECT_EQ(findParentHub(nodes, "/sys/bus/usb/devices/1-1.2.1", &parent, nullptr), std::nullopt);
    EXPECT_NE(log.text().find("Error, parent of /sys/bus/usb/devices/1-1.2.1 is not a hub"),
              std::string::npos);
    EXPECT_EQ(parent, 0u);
}

// Each test needs mknod: SetUp makes and removes one probe node, skipping the test if that fails,
// then points the node directory at dir_; TearDown sets it back to an empty path.
class NodeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mknod needs CAP_MKNOD; the rig runs these as root.
        std::string probe = dir_ / "probe";
        if (mknod(probe.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) {
            GTEST_SKIP() << "mknod not permitted here";
        }
        unlink(probe.c_str());
        setDeviceNodeDirectoryForTesting(dir_.path());
    }
    void TearDown() override { setDeviceNodeDirectoryForTesting(""); }
    TempDir dir_;
};

// The node's file name is DEVNAME with slashes turned into underscores, bus/usb/001/005 becoming
// bus_usb_001_005, made as a character device of mode 0600 with the given major and minor.
TEST_F(NodeTest, MakesNodeInTheNodeDirectory) {
    bool created = false;
    // 1:3 is /dev/null: harmless should anything open it.
    std::optional<std::string> node = createDeviceNode("bus/usb/001/005", 1, 3, &created);
    ASSERT_TRUE(node);
    EXPECT_EQ(*node, dir_ / "bus_usb_001_005");
    EXPECT_TRUE(created);
    struct stat st;
    ASSERT_EQ(lstat(node->c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_rdev, makedev(1, 3));

    // The node of an earlier run is used, not made again.
    EXPECT_EQ(createDeviceNode("bus/usb/001/005", 1, 3, &created), node);
    EXPECT_FALSE(created);

    // Removing created nodes deletes each listed file and empties the list.
    CreatedNodes nodes;
    nodes.add(*node);
    nodes.removeCreatedDeviceNodes();
    EXPECT_FALSE(fileExists(*node));
    EXPECT_EQ(nodes.count(), 0u);
}

// A node with another major:minor, a plain file and a symlink at the node path are each refused
// without setting created; the plain file is logged with errno 17.
TEST_F(NodeTest, ForeignFileAtTheNodePathIsRefused) {
    LogCapture log;
    bool created = true;
    // Another device's node, a plain file, a link: none is the device's node.
    ASSERT_EQ(mknod((dir_ / "bus_usb_001_007").c_str(), S_IFCHR | 0600, makedev(1, 5)), 0);
    testing::writeFile(dir_ / "bus_usb_001_008", "");
    ASSERT_EQ(symlink("/dev/null", (dir_ / "bus_usb_001_009").c_str()), 0);
    for (const char* name : {"bus/usb/001/007", "bus/usb/001/008", "bus/usb/001/009"}) {
        EXPECT_EQ(createDeviceNode(name, 1, 3, &created), std::nullopt) << name;
        EXPECT_FALSE(created);
    }
    EXPECT_NE(log.text().find("Error 17 creating device node at " + (dir_ / "bus_usb_001_008")),
              std::string::npos);
}

TEST_F(NodeTest, HubNodeMadeOnceAndRemembered) {
    SysfsFixture fx;
    setDeviceNodeDirectoryForTesting(dir_.path());
    // MAJOR and MINOR give the node's numbers and DEVNAME its name under the node directory.
    std::string uevent = "MAJOR=1\nMINOR=3\nDEVNAME=bus/usb/009/001\nTYPE=9/0/1\n";
    CreatedNodes nodes;
    std::optional<std::string> node = getHubDeviceNode(nodes, uevent);
    ASSERT_TRUE(node);
    EXPECT_EQ(*node, dir_ / "bus_usb_009_001");
    EXPECT_EQ(nodes.count(), 1u);
    // Found the second time, not made or listed again.
    EXPECT_EQ(getHubDeviceNode(nodes, uevent), node);
    EXPECT_EQ(nodes.count(), 1u);
    nodes.removeCreatedDeviceNodes();
    EXPECT_FALSE(fileExists(*node));
    // Without MAJOR and MINOR nothing can be made.
    EXPECT_EQ(getHubDeviceNode(nodes, "DEVNAME=bus/usb/009/002\n"), std::nullopt);
    EXPECT_EQ(nodes.count(), 0u);
}

// With base 0x40 the id bytes run 0x40 to 0x4f, so id[0] and id[15] check both ends.
TEST(ContainerId, FoundAndBoundedByTheBytesRead) {
    std::string bos = testing::bosWithContainerId(0x40);
    auto bytes = [](const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); };
    uint8_t id[16] = {};
    ASSERT_EQ(parseContainerId(bytes(bos), bos.size(), id), 1);
    EXPECT_EQ(id[0], 0x40);
    EXPECT_EQ(id[15], 0x4f);

    // Another capability first, then the Container ID.
    std::string two = {5, 0x0f, 32, 0, 2, 7, 0x10, 2, 0, 0, 0, 0};
    // substr(5) drops the BOS header, keeping only the Container ID capability to follow the first
    // one.
    two += bos.substr(5);
    uint8_t id2[16] = {};
    EXPECT_EQ(parseContainerId(bytes(two), two.size(), id2), 1);
    EXPECT_EQ(id2[0], 0x40);

    // Each malformed buffer returns 0 and leaves the output untouched, so out[0] stays zero.
    struct Case {
        const char* what;
        std::string data;
    } bad[] = {
        {"cut short of the id", bos.substr(0, 20)},
        {"wTotalLength beyond what was read", std::string{5, 0x0f, 100, 0, 1, 20, 0x10, 4}},
        {"zero bLength", std::string{5, 0x0f, 25, 0, 1, 0, 0x10, 4} + std::string(17, 1)},
        {"capability longer than the BOS",
         std::string{5, 0x0f, 25, 0, 1, 30, 0x10, 4} + std::string(17, 1)},
        {"header only", bos.substr(0, 5)},
    };
    for (const Case& c : bad) {
        uint8_t out[16] = {};
        EXPECT_EQ(parseContainerId(bytes(c.data), c.data.size(), out), 0) << c.what;
        EXPECT_EQ(out[0], 0) << c.what;
    }
}

}  // namespace
}  // namespace kestrun
