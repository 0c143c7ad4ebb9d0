// Storage release: the mount table as the kernel writes it, which of its
// entries belong to a device's disks (partitions, LUNs, never a longer disk
// name), and the umount runs with their results, on a fixture tree with a
// fake umount.
#include "devices/storage_release.h"

#include <gtest/gtest.h>

#include "devices/device_manager.h"
#include "devices/discovery.h"
#include "tests/devices/sysfs_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace kestrun {
namespace {

using testing::FakePeers;
using testing::FakeUsbfs;
using testing::LogCapture;
using testing::SysfsFixture;
using testing::TempDir;

using Points = std::vector<std::string>;

// Eight of the nine lines come back from parseMountTable: the sysfs line counts as an entry like
// any other, and only the line cut short after its source is dropped.
TEST(MountTable, EntriesOfTheDisksLastMountedFirst) {
    // Mount points carry the kernel's octal escapes, \040 for a space, \011 for a tab and \134 for
    // a backslash, and the expected points below hold them decoded.
    const std::string table =
        "sysfs /sys sysfs rw,nosuid 0 0\n"
        "/dev/sda1 /mnt/a ext4 rw,relatime 0 0\n"
        "/dev/sdaa1 /mnt/aa ext4 rw 0 0\n"
        "/dev/sda2 /media/my\\040disk vfat rw 0 0\n"
        "/dev/sdb /mnt/whole\\011tab ext4 rw 0 0\n"
        "/dev/sda1 /mnt/a/back\\134slash ext4 rw 0 0\n"
        "/dev/sdc1 /mnt/c ext4 rw 0 0\n"
        "/dev/sda1\n"  // a line cut short names no mount point
        "/dev/sdb1 /mnt/last ext4 rw 0 0";
    // Expected points run last mounted first, the reverse of table order: for sda the lines give
    // /mnt/a, /media/my disk, /mnt/a/back\slash, so the list starts with the backslash one.
    struct Case {
        const char* name;
        std::vector<std::string> disks;
        Points points;
    } cases[] = {
        {"partitions, not sdaa", {"sda"}, {"/mnt/a/back\\slash", "/media/my disk", "/mnt/a"}},
        {"two LUNs, a whole disk and a last line without newline",
         {"sdb", "sdc"},
         {"/mnt/last", "/mnt/c", "/mnt/whole\ttab"}},
        {"the longer name alone", {"sdaa"}, {"/mnt/aa"}},
        {"not mounted", {"sdd"}, {}},
        {"no disk", {}, {}},
    };
    std::vector<MountEntry> parsed = parseMountTable(table);
    ASSERT_EQ(parsed.size(), 8u);
    for (const Case& c : cases) {
        EXPECT_EQ(mountPointsOfDisks(parsed, c.disks), c.points) << c.name;
    }

    // A source is on a disk only as /dev/ plus the disk name, alone or followed by digits: sdaa1
    // and sdab fail on the letter after sda, a relative or /dev/mapper source never matches, and
    // an empty disk name matches nothing.
    struct Source {
        const char* source;
        const char* disk;
        bool on;
    } sources[] = {
        {"/dev/sda", "sda", true},
        {"/dev/sda1", "sda", true},
        {"/dev/sda15", "sda", true},
        {"/dev/sdaa1", "sda", false},
        {"/dev/sdab", "sda", false},
        {"/dev/sd", "sda", false},
        {"sda1", "sda", false},
        {"/dev/sda1", "", false},
        {"/dev/mapper/sda1", "sda", false},
    };
    for (const Source& s : sources) {
        EXPECT_EQ(mountSourceOnDisk(s.source, s.disk), s.on) << s.source << " " << s.disk;
    }
}

// A root hub, storage 1-1 with LUNs sda and sdb, storage 1-2 whose sdaa begins with sda, and a
// printer 1-3, so a prefix match or a non-storage device would show in the results.
class StorageReleaseTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fx_.add({.name = "usb1", .deviceClass = 9, .maxchild = 4});
        fx_.add({.name = "1-1", .interfaceClass = 8});  // two LUNs: sda, sdb
        fx_.add({.name = "1-2", .interfaceClass = 8});  // sdaa
        fx_.add({.name = "1-3", .interfaceClass = 7});  // a printer
        testing::addDisk(fx_, fx_.deviceDir("1-1"), 0, "sda");
        testing::addDisk(fx_, fx_.deviceDir("1-1"), 1, "sdb");
        testing::addDisk(fx_, fx_.deviceDir("1-2"), 0, "sdaa");
        // A /sys/block entry that is a plain directory rather than a link under a device; no
        // device's disk list includes it.
        fx_.dir("/sys/block/sr0");
        // Fills manager_'s table from the fixture, so unmountBeforeGrab finds 1-1 at address 11
        // and 1-3 at 13.
        enumerateDevices(manager_, admission_);
    }
    void TearDown() override { testing::resetDeviceState(manager_.table()); }
    std::string umountLog() const { return bin_ / "umount.log"; }
    // Each log line is one argument the fake umount got, in call order; the log is removed
    // afterwards so the next call sees only later runs.
    Points unmounted() const {
        Points out;
        std::string text = testing::readFile(umountLog());
        for (size_t at = 0; at < text.size();) {
            size_t nl = text.find('\n', at);
            out.push_back(text.substr(at, nl - at));
            at = nl + 1;
        }
        std::remove(umountLog().c_str());
        return out;
    }
    bool logged(const std::string& text) { return log_.text().find(text) != std::string::npos; }

    SysfsFixture fx_;
    FakeUsbfs usbfs_;
    FakePeers peers_;
    // Declared after peers_ and usbfs_, which it is built over, since members are constructed in
    // declaration order.
    DeviceManager manager_{peers_, usbfs_};
    LogCapture log_;
    TempDir bin_;
    AdmissionLists admission_;
    // Built with the fake umount written into bin_, which is declared earlier and so exists first;
    // the script appends to umountLog().
    StorageRelease storage_{testing::writeFakeUmount(bin_.path(), umountLog())};
};

// A device's disks are its LUNs' block names in LUN order; a printer or a missing directory gives
// none.
TEST_F(StorageReleaseTest, DisksOfADeviceAreItsLuns) {
    EXPECT_EQ(disksOfDevice(fx_.deviceDir("1-1")), (Points{"sda", "sdb"}));
    EXPECT_EQ(disksOfDevice(fx_.deviceDir("1-2")), Points{"sdaa"});
    EXPECT_EQ(disksOfDevice(fx_.deviceDir("1-3")), Points{});
    EXPECT_EQ(disksOfDevice("/sys/devices/nothing"), Points{});
}

// Address 11 is 1-1 (sda, sdb), 13 the printer, 99 no device; sdaa1 is never unmounted, and a
// nonzero umount status makes the result -1.
TEST_F(StorageReleaseTest, UnmountsEveryFileSystemOrRefuses) {
    struct Case {
        const char* name;
        uint32_t address;
        std::string mounts;
        int result;
        Points unmounted;
        const char* log;
    } cases[] = {
        {"every partition and LUN, last mounted first", 11,
         "/dev/sda1 /mnt/a ext4 rw 0 0\n/dev/sdaa1 /mnt/other ext4 rw 0 0\n"
         "/dev/sdb1 /media/usb\\040disk vfat rw 0 0\n/dev/sda2 /mnt/b ext4 rw 0 0\n",
         0, Points{"/mnt/b", "/media/usb disk", "/mnt/a"}, "Unmounted /mnt/a before grabbing"},
        {"not mounted", 11, "/dev/sdaa1 /mnt/other ext4 rw 0 0\n", 0, {}, nullptr},
        // A busy file system keeps the disk: the others are tried no further.
        {"busy", 11, "/dev/sda1 /mnt/a ext4 rw 0 0\n/dev/sda2 /mnt/busy ext4 rw 0 0\n", -1,
         Points{"/mnt/busy"}, "Error 32 unmounting /mnt/busy before grabbing, not grabbing"},
        {"a printer", 13, "/dev/sda1 /mnt/a ext4 rw 0 0\n", 0, {}, nullptr},
        {"not managed", 99, "/dev/sda1 /mnt/a ext4 rw 0 0\n", 0, {}, nullptr},
    };
    for (const Case& c : cases) {
        // Each case replaces the table whole, so an earlier case's entries do not carry over.
        fx_.write("/proc/self/mounts", c.mounts);
        EXPECT_EQ(storage_.unmountBeforeGrab(manager_.table(), c.address), c.result) << c.name;
        EXPECT_EQ(unmounted(), c.unmounted) << c.name;
        if (c.log != nullptr) {
            EXPECT_TRUE(logged(c.log)) << c.name;
        }
    }

    // Without the kernel's table, mtab; a umount that cannot be found fails.
    std::remove(fx_.path("/proc/self/mounts").c_str());
    fx_.write("/etc/mtab", "/dev/sdb1 /mnt/lun ext4 rw 0 0\n");
    EXPECT_EQ(storage_.unmountBeforeGrab(manager_.table(), 11), 0);
    EXPECT_EQ(unmounted(), Points{"/mnt/lun"});
    // With no umount at its path the result is -1, and the failure is logged with status 127.
    StorageRelease missing(bin_ / "no-such-umount");
    EXPECT_EQ(missing.unmountBeforeGrab(manager_.table(), 11), -1);
    EXPECT_TRUE(logged("Error 127 unmounting /mnt/lun before grabbing, not grabbing"));
}

}  // namespace
}  // namespace kestrun
