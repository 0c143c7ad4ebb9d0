// Filters and admission: the filter grammar, the admission decisions, hub
// port claiming and the hand-back of excluded devices, on fixture trees.
#include "devices/admission.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "core/platform.h"
#include "core/settings.h"
#include "devices/device_manager.h"
#include "devices/discovery.h"
#include "devices/filters.h"
#include "devices/sysfs.h"
#include "tests/devices/sysfs_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace kestrun {
namespace {

using testing::FakePeers;
using testing::FakeUsbfs;
using testing::findListed;
using testing::listedDevices;
using testing::LogCapture;
using testing::ProbeRecorder;
using testing::SysfsFixture;

// The descriptors of this process open on path.
size_t descriptorsOpenOn(const std::string& path) {
    // closedir is the deleter, so the directory handle is released on every return. If opendir
    // fails, dir is null, the loop never runs and the count is 0.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc/self/fd"), closedir);
    size_t count = 0;
    while (dirent* e = dir ? readdir(dir.get()) : nullptr) {
        char target[PATH_MAX];
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        // readlink writes no terminator, so only the first n bytes are used. Entries like "." and
        // ".." fail here with n below 0 and are not counted.
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) ++count;
    }
    return count;
}

// Entries are comma-separated hex vendor[/product[/serial]]. A missing product, "*" or 0 matches
// any product. A serial entry matches an equal serial, case kept, or a device with no serial. 0x
// is accepted, wider numbers keep their low 16 bits (1046d reads 046d), a non-number reads 0, and
// empty entries between commas are skipped.
TEST(Filters, IgnoredDevicesGrammar) {
    struct Case {
        const char* list;
        uint16_t vendor, product;
        const char* serial;
        bool match;
    } cases[] = {
        {"46d/c52b", 0x046d, 0xc52b, "", true},
        {"46d/c52b", 0x046d, 0xc52c, "", false},
        {"46d/c52b", 0x046e, 0xc52b, "", false},
        {"46d", 0x046d, 0x1234, "", true},
        {"46d/*", 0x046d, 0x1234, "", true},
        {"46d/0", 0x046d, 0x1234, "", true},
        {"46d/c52b/ABC", 0x046d, 0xc52b, "ABC", true},
        {"46d/c52b/ABC", 0x046d, 0xc52b, "", true},  // no serial: matches
        {"46d/c52b/ABC", 0x046d, 0xc52b, "ABD", false},
        {"46d/c52b/ABC", 0x046d, 0xc52b, "abc", false},  // serials keep their case
        {"0x46d/0xC52B", 0x046d, 0xc52b, "", true},
        {"1046d/1c52b", 0x046d, 0xc52b, "", true},  // low 16 bits
        {"zz/c52b", 0x0000, 0xc52b, "", true},      // not a number reads as 0
        {",,1234/1,,46d//c52b,,", 0x046d, 0xc52b, "", true},
        {"1234/1,46d/c52b", 0x046d, 0xc52b, "", true},
        {"", 0x046d, 0xc52b, "", false},
        {",,,", 0x046d, 0xc52b, "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ignoredDevicesMatch(c.list, c.vendor, c.product, c.serial), c.match)
            << c.list << " " << std::hex << c.vendor << ":" << c.product << " " << c.serial;
    }
}

// Text after the product's hex digits is ignored ("c52bxyz" still matches c52b). A bus entry
// matches a whole path component regardless of case: usb1 matches usb1 but not usb11. A PCI
// address component matches as well.
TEST(Filters, AllowedDevicesAndBuses) {
    struct Allowed {
        const char* list;
        uint16_t vendor, product;
        bool match;
    } allowed[] = {
        {"46d/*", 0x046d, 0x1234, true},        {"46d/*", 0x1234, 0x5678, false},
        {"46d", 0x046d, 0xffff, true},          {"46d/c52b", 0x046d, 0xc52b, true},
        {"46d/c52b", 0x046d, 0xc52c, false},    {"46d/c52bxyz", 0x046d, 0xc52b, true},
        {"1/2,46d/c52b", 0x046d, 0xc52b, true},
    };
    for (const Allowed& c : allowed) {
        EXPECT_EQ(allowedDevicesMatch(c.list, c.vendor, c.product), c.match) << c.list;
    }
    struct Bus {
        const char* list;
        const char* path;
        bool match;
    } buses[] = {
        {"usb1", "/devices/pci0000:00/0000:00:14.0/usb1/1-2", true},
        {"usb1", "/sys/bus/usb/devices/usb1", true},
        {"usb1", "/sys/bus/usb/devices/1-1", false},
        {"USB1", "/devices/pci0000:00/0000:00:14.0/usb1/1-2", true},
        {"usb2,usb1", "/devices/pci0000:00/0000:00:14.0/usb1/1-2", true},
        {"usb1", "/devices/pci0000:00/0000:00:14.0/usb11/11-2", false},
        {"0000:00:14.0", "/devices/pci0000:00/0000:00:14.0/usb1/1-2", true},
    };
    for (const Bus& c : buses) EXPECT_EQ(ignoredBusesMatch(c.list, c.path), c.match) << c.path;
}

TEST(Filters, PlatformDefaultsAndClaimPortEntries) {
    // The generic platform with this serial gets the same list as the Raspberry Pi; the desktop
    // gets no default at all.
    EXPECT_EQ(defaultIgnoredDevices(PLATFORM_RASPBERRY_PI, "0011"), "424/ec00,424/7800");
    EXPECT_EQ(defaultIgnoredDevices(PLATFORM_GENERIC, "b827eb001122"), "424/ec00,424/7800");
    EXPECT_EQ(defaultIgnoredDevices(PLATFORM_QNAP, "0011"), "1005/b155");
    EXPECT_EQ(defaultIgnoredDevices(PLATFORM_SYNOLOGY, "0011"), "f400/f400");
    EXPECT_EQ(defaultIgnoredDevices(PLATFORM_DESKTOP, "0011"), std::nullopt);

    // An entry claims a port on a hub when it starts with the hub's address and is exactly one
    // character longer; that last character is the port. For hub 11, "112" gives port 2, while
    // "1123" is two characters longer and gives nothing.
    struct Case {
        const char* list;
        uint32_t hub;
        std::vector<unsigned> ports;
    } cases[] = {
        {"112,114", 11, {2, 4}}, {"12", 1, {2}},
        {"112", 1, {}},  // not one character longer than "1"
        {"1123", 11, {}},        {"1123", 112, {3}},
        {"212", 11, {}},  // must begin with the hub's address
        {",,112,,", 11, {2}},
    };
    for (const Case& c : cases) EXPECT_EQ(claimPortsForHub(c.list, c.hub), c.ports) << c.list;
}

class AdmissionTest : public ::testing::Test {
  protected:
    // The device table, platform info and serial number outlive a single test, so each test leaves
    // them as it found them.
    void TearDown() override {
        testing::resetDeviceState(manager_.table());
        mutablePlatformInfo() = PlatformInfo{};
        mutableServerSettings().serialNumber.clear();
    }
    void set(const char* key, const std::string& value) {
        ASSERT_EQ(setProperty(key, value.c_str()), 1);
    }
    bool logged(const std::string& text) { return log_.text().find(text) != std::string::npos; }
    // The fixture's device directory starts with /sys; dropping those four characters gives the
    // kernel's devpath form that hot-plug events carry.
    std::string devpath(const std::string& name) { return fx_.deviceDir(name).substr(4); }
    void admit(const std::string& name, bool hotplugged) {
        // Hot-plugged devices arrive under their devpath, while enumerated ones arrive under
        // /sys/bus/usb/devices/<name>. The path form is what IgnoredBuses is matched against.
        std::string path = hotplugged ? devpath(name) : "/sys/bus/usb/devices/" + name;
        // processDeviceUevent is always called here with the manager's discovery lock held.
        MutexLock l(&manager_.discoveryLock());
        processDeviceUevent(manager_, admission_, fx_.uevent(name), path, hotplugged);
    }

    SysfsFixture fx_;
    FakeUsbfs usbfs_;
    FakePeers peers_;
    // The fakes are declared before the manager so that they are constructed before it takes them.
    DeviceManager manager_{peers_, usbfs_};
    LogCapture log_;
    AdmissionLists admission_;
};

// Hot-plugged or not x AutoAttachToKernel x excluded x onPassToKernel result.
TEST_F(AdmissionTest, DecisionMatrix) {
    // The values index hookCommand, and kNone has no command. From the matrix, kHandled and
    // kFailed stop the hand-back, while kContinue lets it go ahead.
    enum Hook { kNone, kHandled, kContinue, kFailed };
    const char* hookCommand[] = {nullptr, "true", "true #continue",
                                 "tee $DEVPATH$/bConfigurationValue"};
    // A device that is not excluded is always managed and never handed back. An excluded one is
    // handed back only when it was hot-plugged, AutoAttachToKernel is not exactly "1", and the
    // hook neither handles it nor fails.
    struct Case {
        bool hotplugged;
        const char* autoAttach;  // nullptr: the platform default ("1")
        bool excluded;
        Hook hook;
        bool managed;
        bool handedBack;
    } cases[] = {
        {false, nullptr, false, kNone, true, false},
        {true, nullptr, false, kNone, true, false},
        {true, "0", false, kNone, true, false},
        {false, "0", false, kHandled, true, false},
        {false, nullptr, true, kNone, false, false},
        {true, nullptr, true, kNone, false, false},
        {true, "1", true, kNone, false, false},
        {false, "0", true, kNone, false, false},  // found at start-up: left alone
        {true, "0", true, kNone, false, true},
        {true, "0", true, kContinue, false, true},
        {true, "0", true, kHandled, false, false},
        {true, "0", true, kFailed, false, false},
        {true, "2", true, kNone, false, true},  // only exactly "1" leaves it
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(index++);
        // A fresh tree, usbfs and manager for each case keep one case's devices and writes from
        // leaking into the next; only the peers are shared.
        SysfsFixture fx;
        FakeUsbfs usbfs;
        DeviceManager manager(peers_, usbfs);
        fx.addStandardTree();
        // The unbind file starts empty, so a hand-back shows up as the device name written into it
        // and nothing else leaves it empty.
        testing::writeFile(fx.path(fx.deviceDir("1-1.2")) + "/driver/unbind", "");
        ProbeRecorder probes(fx);
        if (c.autoAttach != nullptr) set("AutoAttachToKernel", c.autoAttach);
        if (c.excluded) set("IgnoredDevices", "46d/c52b");
        if (c.hook != kNone) set("onPassToKernel", hookCommand[c.hook]);

        std::string path =
            c.hotplugged ? fx.deviceDir("1-1.2").substr(4) : "/sys/bus/usb/devices/1-1.2";
        {
            MutexLock l(&manager.discoveryLock());
            AdmissionLists lists;
            processDeviceUevent(manager, lists, fx.uevent("1-1.2"), path, c.hotplugged);
        }
        // 112 is the number these tests look up for 1-1.2.
        EXPECT_EQ(findListed(manager.table(), 112) != nullptr, c.managed);
        EXPECT_EQ(probes.stop(), c.handedBack ? "1-1.2" : "");
        EXPECT_EQ(testing::readFile(fx.path(fx.deviceDir("1-1.2")) + "/driver/unbind"),
                  c.handedBack ? "1-1.2" : "");
        testing::resetDeviceState(manager.table());
    }
}

// AllowedDevices 1/2 excludes 046d:c52b, and the hook set for vendor 046d applies to it. The hook
// prints DEVPATH in its /sys form and ADDRESS as 0. Its #continue lets the hand-back go ahead, so
// 1-1.2 is still probed.
TEST_F(AdmissionTest, HandBackHookSeesTheSysfsForm) {
    fx_.addStandardTree();
    std::string out = fx_.root() + "/hook-out";
    set("AutoAttachToKernel", "0");
    set("AllowedDevices", "1/2");
    set("onPassToKernel.046d", "printf '%s|%s' $DEVPATH$ $ADDRESS$ > " + out + " #continue");
    ProbeRecorder probes(fx_);
    admit("1-1.2", true);
    EXPECT_EQ(probes.stop(), "1-1.2");
    EXPECT_EQ(testing::readFile(out), "/sys" + devpath("1-1.2") + "|0");
}

// With drivers_autoprobe off the kernel binds only what it is told to: the
// interfaces are named as well.
TEST_F(AdmissionTest, HandBackProbesInterfacesWhenAutoprobeIsOff) {
    // IgnoredDevices "bad" names vendor 0x0bad with any product. With autoprobe at its default
    // only the device is probed; once drivers_autoprobe reads 0, both interfaces follow in either
    // order.
    fx_.addStandardTree();
    fx_.add({.name = "1-1.3", .vendorId = 0x0bad, .interfaces = {"1-1.3:1.0", "1-1.3:1.1"}});
    set("AutoAttachToKernel", "0");
    set("IgnoredDevices", "bad");
    {
        ProbeRecorder probes(fx_);
        admit("1-1.3", true);
        EXPECT_EQ(probes.stop(), "1-1.3");
    }
    testing::writeFile(fx_.path("/sys/bus/usb/drivers_autoprobe"), "0\n");
    ProbeRecorder probes(fx_);
    admit("1-1.3", true);
    std::string written = probes.stop();
    EXPECT_TRUE(written == "1-1.31-1.3:1.01-1.3:1.1" || written == "1-1.31-1.3:1.11-1.3:1.0")
        << written;
}

// On the Raspberry Pi, the default list drops 424/ec00 (1-1.3) and 424/7800 (1-1.4), while the
// 424/2514 hub 1-1.1 is still listed.
TEST_F(AdmissionTest, FiltersAtAdmission) {
    fx_.addStandardTree();
    fx_.add({.name = "1-1.3", .vendorId = 0x0424, .productId = 0xec00});
    fx_.add({.name = "1-1.4", .vendorId = 0x0424, .productId = 0x7800});
    fx_.add({.name = "1-1.1", .vendorId = 0x0424, .productId = 0x2514});
    mutablePlatformInfo().platformId = PLATFORM_RASPBERRY_PI;
    enumerateDevices(manager_, admission_);
    EXPECT_EQ(findListed(manager_.table(), 113), nullptr);
    EXPECT_EQ(findListed(manager_.table(), 114), nullptr);
    EXPECT_NE(findListed(manager_.table(), 111), nullptr);
    EXPECT_NE(findListed(manager_.table(), 112), nullptr);

    // A set IgnoredDevices replaces the default; an empty AllowedDevices
    // admits everything.
    testing::resetDeviceState(manager_.table());
    set("IgnoredDevices", "");
    set("AllowedDevices", "");
    enumerateDevices(manager_, admission_);
    EXPECT_NE(findListed(manager_.table(), 113), nullptr);

    testing::resetDeviceState(manager_.table());
    set("AllowedDevices", "424/*");
    enumerateDevices(manager_, admission_);
    EXPECT_EQ(findListed(manager_.table(), 112), nullptr);
    EXPECT_EQ(findListed(manager_.table(), 11), nullptr);  // the hub is a device like any other
    EXPECT_NE(findListed(manager_.table(), 111), nullptr);
    EXPECT_EQ(findListed(manager_.table(), 113), nullptr);  // the platform default still applies

    // IgnoredBuses sees the path as given: the enumerated name has no usb1.
    testing::resetDeviceState(manager_.table());
    set("IgnoredBuses", "usb1");
    admit("1-1.2", false);
    EXPECT_NE(findListed(manager_.table(), 112), nullptr);
    // The table is cleared so the second admit of 1-1.2 starts unlisted and its outcome depends
    // only on the path form.
    testing::resetDeviceState(manager_.table());
    set("IgnoredBuses", "usb1");
    admit("1-1.2", true);
    EXPECT_EQ(findListed(manager_.table(), 112), nullptr);
}

// The usb3 root hub names vhci_hcd as its manufacturer, and the device 3-1 behind it is not
// listed, while 1-1.2 on the ordinary bus is.
TEST_F(AdmissionTest, VirtualHostControllerDevicesAreNotShared) {
    fx_.add(
        {.name = "usb3", .deviceClass = 9, .manufacturer = "Linux 6.1.0 vhci_hcd", .maxchild = 8});
    fx_.add({.name = "3-1"});
    fx_.addStandardTree();
    enumerateDevices(manager_, admission_);
    EXPECT_EQ(findListed(manager_.table(), 31), nullptr);
    EXPECT_NE(findListed(manager_.table(), 112), nullptr);
}

// ClaimPorts 1 claims every hub found at enumeration. That is the root hub 001/001 and hub 1-1 at
// 001/002, four ports each, giving 8 claims. A claim is recorded as node#port, and claimedHubs
// counts 2.
TEST_F(AdmissionTest, ClaimPortsClaimsEveryHubOnce) {
    fx_.addStandardTree();
    set("ClaimPorts", "1");
    enumerateDevices(manager_, admission_);
    enumerateDevices(manager_, admission_);  // a rescan claims nothing twice
    std::vector<std::string> claims = usbfs_.claims();
    ASSERT_EQ(claims.size(), 8u);
    for (int port = 1; port <= 4; ++port) {
        for (const char* node : {"/dev/bus/usb/001/001", "/dev/bus/usb/001/002"}) {
            std::string claim = fx_.path(node) + "#" + std::to_string(port);
            EXPECT_EQ(std::count(claims.begin(), claims.end(), claim), 1) << claim;
        }
    }
    EXPECT_EQ(admission_.claimedHubs.count(), 2u);
    // The root hub's node is open for its claims alone.
    const std::string root = fx_.path("/dev/bus/usb/001/001");
    // All four claims on the root hub share one open handle, so exactly one descriptor points at
    // its node.
    EXPECT_EQ(descriptorsOpenOn(root), 1u);
    // Claimed hubs are not managed; the device behind one is.
    EXPECT_EQ(findListed(manager_.table(), 1), nullptr);
    EXPECT_EQ(findListed(manager_.table(), 11), nullptr);
    EXPECT_NE(findListed(manager_.table(), 112), nullptr);
    EXPECT_TRUE(logged("Claiming 4 ports on hub " + fx_.path("/dev/bus/usb/001/002")));

    // A hub plugged in later is neither claimed nor managed.
    fx_.add({.name = "1-3", .deviceClass = 9, .maxchild = 2});
    // 1-3 plugs into a port the root hub has claimed, so it is neither claimed itself nor listed,
    // and the root hub's node appears in the log.
    admit("1-3", true);
    EXPECT_EQ(usbfs_.claims().size(), 8u);
    EXPECT_EQ(findListed(manager_.table(), 13), nullptr);
    EXPECT_TRUE(logged("just plugged into claimed port for " + fx_.path("/dev/bus/usb/001/001") +
                       ", this is not supported!"));

    // Released at shutdown: the handles, and with them the claims, go.
    admission_.claimedHubs.releaseClaimedHubs();
    EXPECT_EQ(admission_.claimedHubs.count(), 0u);
    EXPECT_EQ(descriptorsOpenOn(root), 0u);
    EXPECT_TRUE(logged("Releasing all claimed ports on hub /sys/bus/usb/devices/1-1"));
}

TEST_F(AdmissionTest, ClaimPortNamesPortsOfOneHub) {
    fx_.addStandardTree();
    set("ClaimPort", "112,114");
    // For hub 1-1, entries 112 and 114 yield ports 2 and 4, claimed in that order on node 001/002.
    // The hub whose ports are claimed is then not listed.
    enumerateDevices(manager_, admission_);
    std::vector<std::string> claims = usbfs_.claims();
    std::vector<std::string> expected = {fx_.path("/dev/bus/usb/001/002") + "#2",
                                         fx_.path("/dev/bus/usb/001/002") + "#4"};
    EXPECT_EQ(claims, expected);
    EXPECT_EQ(findListed(manager_.table(), 11), nullptr);
    EXPECT_TRUE(logged("Claiming port 2 on hub /sys/bus/usb/devices/1-1"));
}

// A hot-plugged hub with AutoAttachToKernel 0 is both probed by the kernel and listed, which an
// excluded device never is.
TEST_F(AdmissionTest, HotpluggedHubGoesToTheKernelAndIsManaged) {
    fx_.addStandardTree();
    fx_.add({.name = "1-3", .deviceClass = 9, .maxchild = 2});
    set("AutoAttachToKernel", "0");
    ProbeRecorder probes(fx_);
    admit("1-3", true);
    EXPECT_EQ(probes.stop(), "1-3");
    EXPECT_NE(findListed(manager_.table(), 13), nullptr);
}

TEST_F(AdmissionTest, UeventsThatAreNotDevices) {
    fx_.addStandardTree();
    MutexLock l(&manager_.discoveryLock());
    // An interface uevent and a device uevent without PRODUCT each leave the table empty. A device
    // uevent with PRODUCT but no DEVNAME logs the path error instead of listing the device.
    processDeviceUevent(manager_, admission_,
                        "DEVTYPE=usb_interface\nPRODUCT=46d/c52b/1\nTYPE=0/0/0\n",
                        "/sys/bus/usb/devices/1-1.2", false);
    processDeviceUevent(manager_, admission_,
                        "DEVTYPE=usb_device\nDEVNAME=bus/usb/001/003\nTYPE=0/0/0\n",
                        "/sys/bus/usb/devices/1-1.2", false);
    EXPECT_TRUE(listedDevices(manager_.table()).empty());
    processDeviceUevent(manager_, admission_,
                        "DEVTYPE=usb_device\nPRODUCT=46d/c52b/1\nTYPE=0/0/0\n",
                        "/sys/bus/usb/devices/1-1.2", false);
    EXPECT_TRUE(
        logged("Error determining the device path for /sys/bus/usb/devices/1-1.2. This "
               "device will be unavailable for sharing"));
}

}  // namespace
}  // namespace kestrun
