// Platform detection, serial number and the privilege test on fixture trees.
#include "core/platform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "core/process.h"
#include "core/serial_number.h"
#include "core/sysroot.h"
#include "tests/support/log_capture.h"
#include "tests/support/sysroot_fixture.h"

namespace kestrun {
namespace {

using kestrun::testing::LogCapture;
using kestrun::testing::SysRootFixture;
using ::testing::HasSubstr;

// Read by fakeUname on every call, so a test case picks its machine string by assigning this
// pointer before detectPlatform runs.
const char* gFakeMachine = "x86_64";
const char* gFakeRelease = "6.1.0-13-amd64";
// Stands in for uname: it clears the struct and fills only machine and release, so the platform
// detection sees just these two fields.
int fakeUname(struct utsname* u) {
    memset(u, 0, sizeof *u);
    strcpy(u->machine, gFakeMachine);
    strcpy(u->release, gFakeRelease);
    return 0;
}
// Fails the way uname does, with -1 and errno set; EFAULT is what shows up as "error 14 (Bad
// address)" in the log test below.
int failingUname(struct utsname*) {
    errno = EFAULT;
    return -1;
}

class FixtureTest : public ::testing::Test {
  protected:
    // Writes rel, a path relative to the fixture root, with empty content by default, since most
    // markers only need to exist.
    void file(const std::string& rel, const std::string& content = "") {
        root_.write(rel, content);
    }
    void dir(const std::string& rel) { root_.dir(rel); }

    // The fixture tree the detection code reads its files from; log_ holds the log text so tests
    // can match whole log lines.
    SysRootFixture root_;
    LogCapture log_;
};

using PlatformTest = FixtureTest;

// Each case builds a fresh tree; where a case lays down two markers, its name says which platform
// must win, which pins down the order of the checks.
TEST_F(PlatformTest, MarkersInOrder) {
    struct Case {
        const char* name;
        std::vector<std::string> files;
        std::vector<std::string> dirs;
        const char* version;
        const char* machine;
        int32_t want;
        bool nas;
    } cases[] = {
        {"nothing", {}, {}, "Linux version 6.1", "aarch64", PLATFORM_GENERIC, false},
        {"openwrt beats synology",
         {},
         {"usr/syno"},
         "Linux version 5.4 (OpenWrt GCC)",
         "mips",
         PLATFORM_OPENWRT,
         false},
        {"synology", {}, {"usr/syno"}, "Linux", "x86_64", PLATFORM_SYNOLOGY, true},
        {"synology marker must be a directory",
         {"usr/syno"},
         {},
         "Linux",
         "aarch64",
         PLATFORM_GENERIC,
         false},
        {"terramaster beats readynas",
         {"sbin/nasips", "usr/bin/rn_nml"},
         {},
         "Linux",
         "arm",
         PLATFORM_TERRAMASTER,
         true},
        {"readynas beats qnap",
         {"usr/bin/rn_nml", "sbin/log_tool"},
         {},
         "Linux",
         "arm",
         PLATFORM_READYNAS,
         true},
        {"qnap", {"sbin/log_tool"}, {}, "Linux", "arm", PLATFORM_QNAP, true},
        {"asustor by version",
         {},
         {},
         "Linux version 4.14 asustor",
         "x86_64",
         PLATFORM_ASUSTOR,
         true},
        {"asustor by directory",
         {},
         {"usr/local/AppCentral"},
         "Linux",
         "x86_64",
         PLATFORM_ASUSTOR,
         true},
        {"raspi-config",
         {"usr/bin/raspi-config"},
         {},
         "Linux",
         "armv7l",
         PLATFORM_RASPBERRY_PI,
         false},
        {"wd nas", {}, {"mnt/HD/HD_a2/Nas_Prog"}, "Linux", "armv7l", PLATFORM_NAS_PROG, true},
        {"desktop by uuid",
         {"sys/class/dmi/id/product_uuid"},
         {},
         "Linux",
         "x86_64",
         PLATFORM_DESKTOP,
         false},
        {"desktop by serial",
         {"sys/class/dmi/id/product_serial"},
         {},
         "Linux",
         "i686",
         PLATFORM_DESKTOP,
         false},
        {"x86 vm without dmi ids", {}, {}, "Linux", "x86_64", PLATFORM_GENERIC, false},
        {"dmi ids on arm",
         {"sys/class/dmi/id/product_uuid"},
         {},
         "Linux",
         "aarch64",
         PLATFORM_GENERIC,
         false},
    };
    // Wiping and re-creating the root for each case keeps markers of the previous case from
    // leaking into the next one.
    for (const Case& c : cases) {
        std::filesystem::remove_all(root_.root());
        std::filesystem::create_directories(root_.root());
        // /proc/version is always written, because a missing one makes detection fall back to
        // defaults (see UnreadableVersionOrUnameLeavesDefaults) and would hide the marker being
        // tested.
        file("proc/version", std::string(c.version) + "\n");
        for (const auto& f : c.files) file(f);
        for (const auto& d : c.dirs) dir(d);
        // The desktop cases depend on this: DMI id files give PLATFORM_DESKTOP with x86_64 or
        // i686, but the same file on aarch64 stays PLATFORM_GENERIC.
        gFakeMachine = c.machine;
        detectPlatform(fakeUname);
        EXPECT_EQ(platformInfo().platformId, c.want) << c.name;
        EXPECT_EQ(platformInfo().isNas, c.nas ? 1 : 0) << c.name;
        // The default server name and auto-attach value are the same for every platform in the
        // table.
        EXPECT_STREQ(platformInfo().defaultServerName, "Lirra ($SERIAL$)");
        EXPECT_STREQ(platformInfo().defaultAutoAttach, "1");
    }
}

// No raspi-config file is present here, so the Raspberry Pi is found only through the "Raspberry
// Pi" model line in /proc/cpuinfo on an aarch64 machine.
TEST_F(PlatformTest, RaspberryPiFromCpuinfoAndAvahiDirectory) {
    file("proc/version", "Linux version 6.1\n");
    file("proc/cpuinfo",
         "processor\t: 0\nHardware\t: BCM2835\nModel\t\t: Raspberry Pi 4 Model B Rev 1.4\n");
    dir("etc/avahi/services");
    gFakeMachine = "aarch64";
    detectPlatform(fakeUname);
    EXPECT_EQ(platformInfo().platformId, PLATFORM_RASPBERRY_PI);
    // The etc/avahi/services directory is reported separately from the platform id.
    EXPECT_EQ(platformInfo().hasAvahiServicesDir, 1);
}

TEST_F(PlatformTest, KernelRelease) {
    struct {
        const char* release;
        bool want;
    } cases[] = {{"3.14.79", false}, {"3.15.0", true},  {"4.4.0", true},         {"4", true},
                 {"3", false},       {"2.6.32", false}, {"6.1.0-13-amd64", true}};
    // The boundary lies between 3.14.79 and 3.15.0. A bare major number also counts: "4" passes
    // and "3" fails, and a release suffix like "-13-amd64" is tolerated.
    for (const auto& c : cases) EXPECT_EQ(kernelReleaseAtLeast315(c.release), c.want) << c.release;
}

TEST_F(PlatformTest, UnreadableVersionOrUnameLeavesDefaults) {
    // The fixture has no /proc/version, so the read fails with errno 2 and every field stays at
    // its default.
    detectPlatform(fakeUname);  // no /proc/version in the fixture
    EXPECT_THAT(log_.text(), HasSubstr("LOG_WARNING Warning, error 2 (No such file or directory) "
                                       "opening /proc/version, using defaults\n"));
    const PlatformInfo& p = platformInfo();
    EXPECT_EQ(p.platformId, PLATFORM_GENERIC);
    EXPECT_EQ(p.canSwitchAutoprobe, 1);
    // The sum being 0 checks all three flags at once, since each of them is 0 or 1.
    EXPECT_EQ(p.isNas + p.hasAvahiServicesDir + p.kernelAtLeast315, 0);
    EXPECT_STREQ(p.defaultServerName, "Lirra ($SERIAL$)");
    EXPECT_STREQ(p.defaultAutoAttach, "1");

    file("proc/version", "Linux version 6.1\n");
    file("sbin/log_tool");
    // A qnap marker is present this time, yet a failing uname still leaves PLATFORM_GENERIC, so
    // uname failure aborts detection before any marker is looked at.
    detectPlatform(failingUname);
    EXPECT_THAT(
        log_.text(),
        HasSubstr("LOG_WARNING Warning, error 14 (Bad address) calling uname, using defaults\n"));
    EXPECT_EQ(platformInfo().platformId, PLATFORM_GENERIC);
}

using SerialNumberTest = FixtureTest;

// The serial number is the MAC of the first accepted interface in name order whose address file
// holds a non-zero MAC, given as 12 lowercase hex digits with the colons removed.
TEST_F(SerialNumberTest, InterfaceFilterOrderAndZeroAddresses) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> interfaces;  // name, address file
        const char* want;
    } cases[] = {
        {"zero eth0, real wlan0",
         {{"eth0", "00:00:00:00:00:00\n"}, {"wlan0", "b8:27:eb:12:34:56\n"}},
         "b827eb123456"},
        {"sorted by name",
         {{"eth0", "02:00:00:00:00:02\n"}, {"enp3s0", "02:00:00:00:00:01\n"}},
         "020000000001"},
        {"vlan dot rule",
         {{"p1.100", "02:00:00:00:00:09\n"}, {"p1p1", "02:00:00:00:00:08\n"}},
         "020000000008"},
        {"dotted p only", {{"p1.100", "02:00:00:00:00:09\n"}}, ""},
        {"mlan and lan",
         {{"lan1", "02:00:00:00:00:05\n"}, {"mlan0", "02:00:00:00:00:04\n"}},
         "020000000005"},
        {"virtual", {{"veth1", "0a:00:00:00:00:01"}}, "0a0000000001"},
        {"missing address file skipped",
         {{"eth0", ""}, {"eth1", "02:00:00:00:00:07\n"}},
         "020000000007"},
    };
    for (const Case& c : cases) {
        // Only sys is wiped between cases; the rest of the fixture root is kept.
        std::filesystem::remove_all(root_.path("sys"));
        dir("sys/class/net");
        for (const auto& [name, address] : c.interfaces) {
            dir("sys/class/net/" + name);
            // An empty address means no address file is written at all, to check that such an
            // interface is skipped.
            if (!address.empty()) file("sys/class/net/" + name + "/address", address);
        }
        EXPECT_EQ(loadSerialNumber(), c.want) << c.name;
    }
}

TEST_F(SerialNumberTest, DidNotFindAnyMacOnlyWhenNamesWereListed) {
    for (const char* name : {"lo", "docker0", "br0", "tun0"}) {
        file(std::string("sys/class/net/") + name + "/address", "02:00:00:00:00:01\n");
    }
    // Only filtered-out names exist, so the result is empty and no error is logged.
    EXPECT_EQ(loadSerialNumber(), "");
    EXPECT_THAT(log_.text(), ::testing::Not(HasSubstr("Did not find any MAC!")));
    file("sys/class/net/eth0/address", "00:00:00:00:00:00\n");
    EXPECT_EQ(loadSerialNumber(), "");
    // Once an accepted name (eth0) is listed but carries only a zero MAC, the same empty result
    // comes with the error line.
    EXPECT_THAT(log_.text(), HasSubstr("LOG_ERR     Did not find any MAC!\n"));
}

TEST(NetInterfaceNameFilterTest, Names) {
    for (const char* yes : {"eth0", "enp3s0", "wlan0", "veth1", "mlan0", "lan2", "p1p1", "eno1"}) {
        EXPECT_TRUE(netInterfaceNameFilter(yes)) << yes;
    }
    // Dot entries, loopback, bridge, tunnel, bond, ifb and docker names are rejected, as is any
    // name containing a dot such as "p1.100".
    for (const char* no : {".", "..", "lo", "docker0", "br0", "tun0", "p1.100", "bond0", "ifb0"}) {
        EXPECT_FALSE(netInterfaceNameFilter(no)) << no;
    }
}

using PrivilegeTest = FixtureTest;

// usbfsNeedsPrivilege returns 1 unless the device node is both readable and writable by other
// users; the dev/bus/usb node is consulted before proc/bus/usb.
TEST_F(PrivilegeTest, UsbfsNodeModes) {
    struct Case {
        const char* name;
        int devMode;   // -1: no node
        int procMode;  // -1: no node
        int want;
    } cases[] = {
        {"no node at all", -1, -1, 1},
        {"dev node open to all", 0666, -1, 0},
        {"dev node without other write", 0664, -1, 1},
        {"dev node without other read", 0662, -1, 1},
        {"proc node open to all", -1, 0666, 0},
        {"dev node decides over proc", 0660, 0666, 1},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(root_.path("dev"));
        std::filesystem::remove_all(root_.path("proc"));
        if (c.devMode >= 0) {
            file("dev/bus/usb/001/001");
            // chmod sets the exact mode after the file is created, so the process umask does not
            // interfere.
            chmod(root_.path("dev/bus/usb/001/001").c_str(), c.devMode);
        }
        if (c.procMode >= 0) {
            file("proc/bus/usb/001/001");
            chmod(root_.path("proc/bus/usb/001/001").c_str(), c.procMode);
        }
        // The last case has a 0660 dev node and a 0666 proc node; the dev node's answer stands, so
        // privilege is still needed.
        EXPECT_EQ(usbfsNeedsPrivilege(), c.want) << c.name;
    }
}

}  // namespace
}  // namespace kestrun
