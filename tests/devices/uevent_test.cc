// The uevent parser on byte literals in both formats, and the check of a
// datagram's sender.
#include "devices/uevent.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace kestrun {
namespace {

using namespace std::string_literals;

// Every accepting case expects this path back; cases that add an interface suffix to it, or stop
// at its parent, expect rejection.
const std::string kDev = "/devices/pci0000:00/0000:00:14.0/usb1/1-2";

// A udev monitor datagram: "libudev\0", the magic, a header size, the
// properties offset in this machine's byte order, then zeros up to the
// offset and the properties.
std::string udev(uint32_t offset, const std::string& properties,
                 const std::string& magic = "\xfe\xed\xca\xfe"s) {
    // The header is 8 bytes of "libudev\0", 4 magic bytes and 4 zero bytes for the header size, so
    // the offset field begins at byte 16.
    std::string d = "libudev\0"s + magic + std::string(4, '\0');
    // The offset is copied in host byte order and takes bytes 16 to 19, so the header is 20 bytes
    // before any padding.
    d.append(reinterpret_cast<const char*>(&offset), 4);
    // The header is padded with zeros up to the offset: 20 more bytes for offset 40, or 460 for
    // offset 480.
    if (d.size() < offset) d.resize(offset, '\0');
    // With empty properties the offset points at or past the end of the datagram, which the
    // "offset past the bytes received" case relies on.
    return d + properties;
}

// Each case is one input and its expected outcome; add and devpath are compared only when result
// is 1, so rejecting cases leave them at their defaults.
struct Case {
    const char* name;
    bool udevMode;
    std::string bytes;
    int result;
    uint8_t add = 0;
    std::string devpath{};
};

TEST(UeventParser, KernelAndUdevFormats) {
    // A kernel property block that accepting kernel cases carry after the header, and that
    // rejecting cases carry too, so the header alone decides them.
    const std::string usbProps = "SUBSYSTEM=usb\0DEVTYPE=usb_device\0"s;
    const Case cases[] = {
        {"kernel add", false, "add@" + kDev + "\0ACTION=add\0DEVPATH="s + kDev + "\0"s + usbProps,
         1, 1, kDev},
        {"kernel remove", false, "remove@" + kDev + "\0ACTION=remove\0"s + usbProps, 1, 0, kDev},
        {"header without properties", false, "add@" + kDev + "\0"s, 1, 1, kDev},
        {"header ending at the buffer", false, "remove@" + kDev, 1, 0, kDev},
        {"newline ends the header", false, "add@" + kDev + "\nACTION=add\0"s, 1, 1, kDev},
        {"change", false, "change@" + kDev + "\0"s + usbProps, 0},
        {"bind", false, "bind@" + kDev + "\0"s + usbProps, 0},
        {"unbind", false, "unbind@" + kDev + "\0"s, 0},
        {"interface", false, "add@" + kDev + "/1-2:1.0\0SUBSYSTEM=usb\0DEVTYPE=usb_interface\0"s,
         0},
        {"interface without properties", false, "remove@" + kDev + "/1-2:1.0\0"s, 0},
        {"root hub", false, "add@/devices/pci0000:00/0000:00:14.0/usb1\0"s + usbProps, 0},
        {"i2c client named like a device", false,
         "remove@/devices/platform/i2c-0/0-0011\0SUBSYSTEM=i2c\0"s, 0},
        {"usb endpoint device", false, "add@" + kDev + "\0SUBSYSTEM=usb\0DEVTYPE=usb_endpoint\0"s,
         0},
        {"property block cut short", false, "remove@" + kDev + "\0SUBSYSTEM=usb\0DEVTYPE=usb_i"s, 1,
         0, kDev},
        {"empty devpath", false, "add@\0"s, 0},
        {"action only", false, "add\0"s, 0},
        {"nothing", false, ""s, 0},
        {"udev datagram in kernel mode", false, udev(40, "ACTION=add\0DEVPATH="s + kDev + "\0"s),
         0},

        {"udev add", true, udev(40, "ACTION=add\0DEVPATH="s + kDev + "\0"s + usbProps), 1, 1, kDev},
        {"udev remove", true, udev(40, "ACTION=remove\0DEVPATH="s + kDev + "\0"s), 1, 0, kDev},
        {"udev devpath reaching the end", true, udev(40, "ACTION=remove\0DEVPATH="s + kDev), 1, 0,
         kDev},
        {"udev key of devpath not compared", true, udev(40, "ACTION=add\0XXXXXXXX"s + kDev), 1, 1,
         kDev},
        {"udev bind", true, udev(40, "ACTION=bind\0DEVPATH="s + kDev + "\0"s), 0},
        {"udev action prefix only", true, udev(40, "ACTION=added\0DEVPATH="s + kDev + "\0"s), 0},
        {"udev interface", true,
         udev(40, "ACTION=add\0DEVPATH="s + kDev + "/1-2:1.0\0DEVTYPE=usb_interface\0"s), 0},
        {"udev other subsystem", true,
         udev(40, "ACTION=remove\0DEVPATH=/devices/platform/i2c-0/0-0011\0SUBSYSTEM=i2c\0"s), 0},
        {"udev bad magic", true,
         udev(40, "ACTION=add\0DEVPATH="s + kDev + "\0"s, "\xca\xfe\xfe\xed"s), 0},
        {"udev offset at the last place that fits", true,
         udev(480, "ACTION=add\0DEVPATH=/d/1-2\0"s), 1, 1, "/d/1-2"},
        {"udev offset past 480", true, udev(481, "ACTION=add\0DEVPATH=/d/1-2\0"s), 0},
        {"udev offset past the bytes received", true, udev(40, ""), 0},
        {"udev offset at a zero byte", true, udev(40, "\0ACTION=add\0"s), 0},
        {"udev action without devpath", true, udev(40, "ACTION=add"), 0},
        {"udev short header", true, "libudev\0\xfe\xed\xca\xfe"s, 0},
        {"kernel datagram in udev mode", true, "add@" + kDev + "\0"s + usbProps, 0},
    };
    // Each case starts from a fresh event whose devpath is preset, so a rejection that still
    // writes into the event is caught.
    for (const Case& c : cases) {
        HotplugEvent e;
        e.devpath = "untouched";
        int r = parseUeventMessage(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(),
                                   c.udevMode, &e);
        EXPECT_EQ(r, c.result) << c.name;
        // Any result other than 1 must leave the event untouched, and its other fields are not
        // checked.
        if (r != 1) {
            EXPECT_EQ(e.devpath, "untouched") << c.name;
            continue;
        }
        EXPECT_EQ(e.add, c.add) << c.name;
        EXPECT_EQ(e.devpath, c.devpath) << c.name;
        // No accepted case, in either format, may set rescan.
        EXPECT_FALSE(e.rescan) << c.name;
    }
}

// Only what the socket received is read: a datagram cut at any length never
// makes the parser look past it, and the buffer's limit caps what counts.
TEST(UeventParser, BoundedByTheBytesGiven) {
    // This is a valid udev add; every prefix of it, from 0 bytes to the whole datagram, goes to
    // both parser modes.
    std::string full = udev(40, "ACTION=add\0DEVPATH="s + kDev + "\0SUBSYSTEM=usb\0"s);
    for (size_t n = 0; n <= full.size(); ++n) {
        // A heap copy of exactly n bytes: reading past it trips ASan.
        auto* bytes = new uint8_t[n == 0 ? 1 : n];
        // Only the first n bytes are filled, and for n of 0 the one-byte allocation gives the
        // parser a valid pointer with nothing to read.
        memcpy(bytes, full.data(), n);
        HotplugEvent e;
        (void)parseUeventMessage(bytes, n, true, &e);
        (void)parseUeventMessage(bytes, n, false, &e);
        // Only memory errors are under test here, so the results of both calls are discarded.
        delete[] bytes;
    }
    // A devpath that runs past the 512 bytes read ends at them.
    std::string longPath = "/devices/" + std::string(600, 'x') + "/1-2";
    // There is no NUL after the header, so it runs to the end of this 617-byte buffer; cut at 512
    // bytes, the devpath no longer ends in "/1-2", and the expected result is 0.
    std::string d = "add@" + longPath;
    HotplugEvent e;
    EXPECT_EQ(parseUeventMessage(reinterpret_cast<const uint8_t*>(d.data()), d.size(), false, &e),
              0);
}

// Traced case by case, kernel mode accepts only kUeventGroupKernel with a first field of 0,
// whether or not credentials came. Udev mode needs kUeventGroupUdev, credentials, and a last field
// of 0.
TEST(UeventSender, KernelOrUdevOnly) {
    struct SenderCase {
        const char* name;
        bool udevMode;
        UeventSender sender;
        bool accepted;
    } cases[] = {
        {"kernel", false, {0, kUeventGroupKernel, true, 0}, true},
        {"kernel without credentials", false, {0, kUeventGroupKernel, false, 0}, true},
        {"process posing as the kernel", false, {4242, kUeventGroupKernel, true, 0}, false},
        {"unicast from port 0", false, {0, 0, true, 0}, false},
        {"udev group in kernel mode", false, {0, kUeventGroupUdev, true, 0}, false},
        {"udev", true, {311, kUeventGroupUdev, true, 0}, true},
        {"udev group, ordinary user", true, {311, kUeventGroupUdev, true, 1000}, false},
        {"udev group, no credentials", true, {311, kUeventGroupUdev, false, 0}, false},
        {"kernel in udev mode", true, {0, kUeventGroupKernel, true, 0}, false},
        {"udev unicast", true, {311, 0, true, 0}, false},
    };
    for (const SenderCase& c : cases) {
        // The case name goes into the failure message, because a bare boolean mismatch does not
        // say which sender failed.
        EXPECT_EQ(ueventSenderAccepted(c.udevMode, c.sender), c.accepted) << c.name;
    }
}

}  // namespace
}  // namespace kestrun
