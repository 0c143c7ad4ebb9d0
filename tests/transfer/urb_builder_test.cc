// URB shapes, URB size limits and the usbfs memory limit.
#include "transfer/urb_builder.h"

#include <gtest/gtest.h>
#include <linux/usbdevice_fs.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/little_endian.h"
#include "core/sysroot.h"
#include "tests/support/log_capture.h"
#include "tests/support/sysroot_fixture.h"
#include "transfer/iso_descriptors.h"

namespace kestrun {
namespace {

// Short names for the two usbfs URB flags, so the expected flag columns of the bulk cases stay
// readable.
constexpr uint32_t SNOK = USBDEVFS_URB_SHORT_NOT_OK;
constexpr uint32_t CONT = USBDEVFS_URB_BULK_CONTINUATION;

// One bulk or interrupt request and the URBs it must split into. endpoint, urbType, length,
// bulkFlags, streamId and limit go into bulkUrbShapes. lengths and flags are expected per URB in
// order, and type is the expected URB type of every URB.
struct BulkCase {
    const char* name;
    uint32_t endpoint;
    uint8_t urbType;
    uint32_t length;
    uint32_t bulkFlags;
    uint32_t streamId;
    uint32_t limit;
    std::vector<uint32_t> lengths;
    std::vector<uint32_t> flags;
    uint8_t type;
};

TEST(BulkUrbShapes, SplitsWithFlagPattern) {
    // In these cases, on IN endpoints (bit 0x80) every URB but the last gets SHORT_NOT_OK and
    // every URB but the first gets BULK_CONTINUATION. Request flag 2 also puts SHORT_NOT_OK on the
    // last URB, and OUT URBs never get it. 40000 bytes at 16384 split into 16384, 16384 and 40000
    // − 32768 = 7232. A single URB carries neither flag, and a nonzero stream id turns interrupt
    // type 1 into bulk type 3.
    const BulkCase cases[] = {
        {"in 40000 small",
         0x81,
         3,
         40000,
         0,
         0,
         16384,
         {16384, 16384, 7232},
         {SNOK, SNOK | CONT, CONT},
         3},
        {"in 40000 short-not-ok",
         0x81,
         3,
         40000,
         2,
         0,
         16384,
         {16384, 16384, 7232},
         {SNOK, SNOK | CONT, SNOK | CONT},
         3},
        {"out 40000 never short-not-ok",
         0x01,
         3,
         40000,
         2,
         0,
         16384,
         {16384, 16384, 7232},
         {0, CONT, CONT},
         3},
        {"exact multiple", 0x82, 3, 32768, 0, 0, 16384, {16384, 16384}, {SNOK, CONT}, 3},
        {"large limit one urb", 0x81, 3, 40000, 0, 0, kLargeUrbSizeLimit, {40000}, {0}, 3},
        {"zero length out", 0x02, 3, 0, 0, 0, 16384, {0}, {0}, 3},
        {"zero length in", 0x81, 3, 0, 0, 0, 16384, {0}, {0}, 3},
        {"interrupt in", 0x83, 1, 8, 0, 0, 16384, {8}, {0}, 1},
        {"stream id makes bulk", 0x81, 1, 100, 0, 7, 16384, {100}, {0}, 3},
        {"max length in 64 bits", 0x01, 3, 0xffffffffu, 0, 0, kLargeUrbSizeLimit, {}, {}, 3},
    };
    for (const BulkCase& c : cases) {
        SCOPED_TRACE(c.name);
        BulkIntTransferRequest r;
        r.endpoint = c.endpoint;
        r.urbType = c.urbType;
        r.length = c.length;
        r.flags = c.bulkFlags;
        r.streamId = c.streamId;
        std::vector<UrbShape> shapes;
        bulkUrbShapes(r, c.limit, &shapes);
        // An empty lengths column marks the 4 GiB case, which is checked by its count and its end
        // rather than URB by URB.
        if (c.lengths.empty()) {
            // 4 GiB - 1 at 50 MiB: 82 URBs whose offsets add up without wrapping.
            ASSERT_EQ(shapes.size(), 82u);
            EXPECT_EQ(shapes.back().offset + shapes.back().length, 0xffffffffull);
            EXPECT_TRUE(shapes.back().isLast);
            continue;
        }
        ASSERT_EQ(shapes.size(), c.lengths.size());
        // Each URB must start where the previous one ended. The running sum is 64-bit, like the
        // end check of the 4 GiB case.
        uint64_t offset = 0;
        for (size_t i = 0; i < shapes.size(); ++i) {
            EXPECT_EQ(shapes[i].length, c.lengths[i]) << i;
            EXPECT_EQ(shapes[i].flags, c.flags[i]) << i;
            EXPECT_EQ(shapes[i].offset, offset) << i;
            // index counts URBs from 0, and isLast must be set on the final URB and on no other.
            EXPECT_EQ(shapes[i].index, static_cast<int32_t>(i));
            EXPECT_EQ(shapes[i].isLast, i + 1 == shapes.size());
            EXPECT_EQ(shapes[i].type, c.type);
            EXPECT_EQ(shapes[i].streamId, c.streamId);
            offset += shapes[i].length;
        }
    }
}

// Packs packet lengths into the request's descriptor bytes. Each kIsoDescriptorSize-byte
// descriptor gets its length as a little-endian 32-bit word at its start, and the vector's zero
// fill everywhere else.
std::vector<uint8_t> isoDescriptors(const std::vector<uint32_t>& lengths) {
    std::vector<uint8_t> d(lengths.size() * kIsoDescriptorSize);
    for (size_t i = 0; i < lengths.size(); ++i) putLe32(&d[i * kIsoDescriptorSize], lengths[i]);
    return d;
}

TEST(IsoUrbShapes, BatchesAtPacketAndByteLimits) {
    // packets lists the expected packet count of each URB in order. overflowLines is the value
    // isoUrbShapes must store through its int pointer.
    struct Case {
        const char* name;
        std::vector<uint32_t> lengths;
        uint32_t limit;
        std::vector<uint32_t> packets;
        int overflowLines;
    };
    // A URB takes at most 128 packets, and fewer when their bytes would pass the limit. 100
    // packets of 3000 bytes split 65 and 35, since 65 × 3000 = 195000 fits where 66 would not. In
    // these cases overflowLines counts only splits forced by the 128-packet cap: 300 packets give
    // 128, 128, 44 and a count of 2, while the byte-limit split gives 0. The 200000-byte packet
    // fits no URB, so batching ends with a one-packet shape and then an empty one.
    const Case cases[] = {
        {"300 x 192", std::vector<uint32_t>(300, 192), kDefaultIsoUrbSizeLimit, {128, 128, 44}, 2},
        {"exactly 128", std::vector<uint32_t>(128, 192), kDefaultIsoUrbSizeLimit, {128}, 0},
        {"byte limit below 128",
         std::vector<uint32_t>(100, 3000),
         kDefaultIsoUrbSizeLimit,
         {65, 35},
         0},
        {"packet larger than the limit", {100, 200000, 100}, kDefaultIsoUrbSizeLimit, {1, 0}, 0},
        {"256 packets, nothing left after the second",
         std::vector<uint32_t>(256, 1),
         kDefaultIsoUrbSizeLimit,
         {128, 128},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto desc = isoDescriptors(c.lengths);
        IsoTransferRequest r;
        r.endpoint = 0x83;
        r.packetCount = static_cast<uint16_t>(c.lengths.size());
        r.descriptors = desc.data();
        // Starting at -1 shows whether isoUrbShapes wrote the count, since every expected value is
        // 0 or more.
        int lines = -1;
        std::vector<UrbShape> shapes;
        isoUrbShapes(r, c.limit, &lines, &shapes);
        EXPECT_EQ(lines, c.overflowLines);
        ASSERT_EQ(shapes.size(), c.packets.size());
        uint32_t first = 0;
        uint64_t offset = 0;
        // Each URB must start at the packet and byte where the previous one stopped, carry
        // ISO_ASAP, stay within the limit and be as long as its packets' lengths added up.
        for (size_t i = 0; i < shapes.size(); ++i) {
            EXPECT_EQ(shapes[i].packetCount, c.packets[i]) << i;
            EXPECT_EQ(shapes[i].firstPacket, first) << i;
            EXPECT_EQ(shapes[i].offset, offset) << i;
            EXPECT_EQ(shapes[i].flags, static_cast<uint32_t>(USBDEVFS_URB_ISO_ASAP));
            uint64_t sum = 0;
            for (uint32_t p = 0; p < shapes[i].packetCount; ++p) sum += c.lengths[first + p];
            EXPECT_EQ(shapes[i].length, sum) << i;
            EXPECT_LE(sum, c.limit);
            // isLast is expected only on the URB whose packets reach the last descriptor.
            EXPECT_EQ(shapes[i].isLast, first + shapes[i].packetCount == c.lengths.size());
            first += shapes[i].packetCount;
            offset += sum;
        }
    }
}

// Descriptors between the wire's bytes and the kernel's packets, one packet
// at a time: the words swapped where the host is big-endian, statuses in
// the wire's numbers where the host numbers errors its own way.
TEST(IsoDescriptors, ConvertedPerPacket) {
    const uint8_t wire[24] = {0xc0, 0,    0,    0, 0, 0, 0, 0, 0,    0,    0,    0,
                              0x00, 0x04, 0x01, 0, 7, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};
    usbdevfs_iso_packet_desc urb[2] = {};
    isoDescriptorsFromWire(urb, wire, 2);
    EXPECT_EQ(urb[0].length, 192u);
    EXPECT_EQ(urb[0].actual_length, 0u);
    EXPECT_EQ(urb[1].length, 0x10400u);
    EXPECT_EQ(urb[1].actual_length, 7u);
    EXPECT_EQ(urb[1].status, 0xffffffffu);

    const int32_t overflow = -EOVERFLOW;  // babble: 75 in the wire's numbers
    // Each entry is length, actual_length and status, in the kernel struct's order. The second
    // status is the host's negative errno cast to unsigned.
    usbdevfs_iso_packet_desc reaped[2] = {{192, 100, 0}, {192, 3, static_cast<unsigned>(overflow)}};
    uint8_t results[24];
    // The 0xee fill proves that both 12-byte results are written in full: any skipped byte would
    // stay 0xee and fail the memcmp.
    memset(results, 0xee, sizeof results);
    isoResultsToWire(results, reaped, 2);
    const uint8_t expected[24] = {0xc0, 0, 0, 0, 100, 0, 0, 0, 0,    0,    0,    0,
                                  0xc0, 0, 0, 0, 3,   0, 0, 0, 0xb5, 0xff, 0xff, 0xff};
    EXPECT_EQ(memcmp(results, expected, sizeof results), 0);
}

TEST(ControlUrbShapes, SplitsDataStageIntoWholeRequests) {
    struct Case {
        const char* name;
        uint8_t bmRequestType;
        uint16_t wLength;
        uint32_t controlFlags;
        uint32_t limit;
        std::vector<uint32_t> lengths;
        uint32_t flags;
    };
    // The data stage splits by the limit as bulk data does: 20000 at 16384 gives 16384 and 20000 −
    // 16384 = 3616. Unlike bulk, every piece carries the same flags: SHORT_NOT_OK only for an IN
    // request (0x80 in bmRequestType) that asks for it with flag 2, and never BULK_CONTINUATION.
    // With no data stage, one zero-length URB is still made.
    const Case cases[] = {
        {"in 20000 small", 0x80, 20000, 0, 16384, {16384, 3616}, 0},
        {"in short-not-ok", 0x80, 18, 2, 16384, {18}, SNOK},
        {"out ignores short-not-ok", 0x40, 64, 2, 16384, {64}, 0},
        {"no data stage", 0x00, 0, 0, 16384, {0}, 0},
        {"in 20000 large", 0x80, 20000, 0, kLargeUrbSizeLimit, {20000}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ControlTransferRequest r;
        r.setup.bmRequestType = c.bmRequestType;
        r.setup.wLength = c.wLength;
        r.flags = c.controlFlags;
        std::vector<UrbShape> shapes;
        controlUrbShapes(r, c.limit, &shapes);
        ASSERT_EQ(shapes.size(), c.lengths.size());
        for (size_t i = 0; i < shapes.size(); ++i) {
            EXPECT_EQ(shapes[i].length, c.lengths[i]);
            EXPECT_EQ(shapes[i].flags, c.flags);
            EXPECT_EQ(shapes[i].type, USBDEVFS_URB_TYPE_CONTROL);
            EXPECT_EQ(shapes[i].isLast, i + 1 == shapes.size());
        }
    }
}

TEST(ControlIoctlFor, OnlyThreeStandardRequests) {
    struct Case {
        uint8_t type, request;
        uint16_t value;
        ControlIoctl kind;
    };
    // Only standard requests to the matching recipient map to an ioctl. These are
    // SET_CONFIGURATION (9) to the device, SET_INTERFACE (11) to an interface, and CLEAR_FEATURE
    // (1) to an endpoint with wValue 0, the ENDPOINT_HALT selector. Everything else, including a
    // GET_DESCRIPTOR read, gives kNone.
    const Case cases[] = {
        {0x00, 9, 0, ControlIoctl::kSetConfiguration},
        {0x01, 11, 1, ControlIoctl::kSetInterface},
        {0x02, 1, 0, ControlIoctl::kClearHalt},
        {0x02, 1, 1, ControlIoctl::kNone},  // not ENDPOINT_HALT: sent as a URB
        {0x80, 6, 0x0100, ControlIoctl::kNone},
        {0x21, 9, 0, ControlIoctl::kNone},  // class request that reuses bRequest 9
    };
    for (const Case& c : cases) {
        UsbSetup s;
        s.bmRequestType = c.type;
        s.bRequest = c.request;
        s.wValue = c.value;
        EXPECT_EQ(controlIoctlFor(s), c.kind) << int(c.type) << "/" << int(c.request);
    }
}

TEST(SelectUrbSizeLimits, ByKernelRelease) {
    struct Case {
        const char* release;
        bool large;
        const char* log;
    };
    // Releases from 3.3 up get kLargeUrbSizeLimit for both bulk and iso URBs, and text after the
    // minor number, as in 6.1.0-13-amd64, does not change that. Older or unparsable releases keep
    // the default limits. Each such case names the one warning that must appear exactly once.
    const Case cases[] = {
        {"3.2.0\n", false, "Using small URB's!"},
        {"3.3\n", true, nullptr},
        {"4.0\n", true, nullptr},
        {"6.1.0-13-amd64\n", true, nullptr},
        {"abc.1\n", false, "Using small URB's!"},
        {"5", false, "failed quering minor linux version '5'"},
        {"...", false, "failed quering major linux version '...'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.release);
        // A new LogCapture in each iteration means each count sees only that case's messages.
        testing::LogCapture log;
        UrbSizeLimits l = selectUrbSizeLimits(c.release);
        EXPECT_EQ(l.urbSizeLimit, c.large ? kLargeUrbSizeLimit : kDefaultUrbSizeLimit);
        EXPECT_EQ(l.isoUrbSizeLimit, c.large ? kLargeUrbSizeLimit : kDefaultIsoUrbSizeLimit);
        if (c.log != nullptr) {
            EXPECT_EQ(log.count(c.log), 1u) << log.text();
        }
    }
}

// write and read reach files at the given absolute paths inside the fixture's tree. The tests
// below depend on loadUrbSizeLimits and raiseUsbfsMemoryLimit reading those same files.
class SysrootTest : public ::testing::Test {
  protected:
    void write(const std::string& path, const std::string& text) { root_.write(path, text); }
    std::string read(const std::string& path) { return root_.read(path); }
    testing::SysRootFixture root_;
};

TEST_F(SysrootTest, LoadUrbSizeLimitsReadsOsrelease) {
    // Rewriting osrelease between the two calls shows that each load reads the file again rather
    // than keeping its first answer.
    write("/proc/sys/kernel/osrelease", "6.1.0\n");
    EXPECT_EQ(loadUrbSizeLimits().urbSizeLimit, kLargeUrbSizeLimit);
    write("/proc/sys/kernel/osrelease", "2.6.32\n");
    EXPECT_EQ(loadUrbSizeLimits().urbSizeLimit, kDefaultUrbSizeLimit);
}

TEST_F(SysrootTest, LoadUrbSizeLimitsWithoutOsrelease) {
    testing::LogCapture log;
    // With no osrelease written, the default limits are chosen and the warning is logged once.
    EXPECT_EQ(loadUrbSizeLimits().urbSizeLimit, kDefaultUrbSizeLimit);
    EXPECT_EQ(log.count("Warning, failed quering oslrease for the linux version"), 1u);
}

TEST_F(SysrootTest, UsbfsMemoryLimitRaisedOnlyFromOneTo63) {
    const char* path = "/sys/module/usbcore/parameters/usbfs_memory_mb";
    struct Case {
        const char* before;
        const char* after;
    };
    // 0 is the kernel's "no limit": raising it to 64 would impose a limit.
    const Case cases[] = {{"16\n", "64"}, {"1\n", "64"},    {"63\n", "64"},
                          {"0\n", "0\n"}, {"64\n", "64\n"}, {"256\n", "256\n"}};
    // Only values 1 to 63 are rewritten, as "64" with no line feed. An expected value that still
    // ends in a line feed shows the file was left as written.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before);
        write(path, c.before);
        raiseUsbfsMemoryLimit();
        EXPECT_EQ(read(path), c.after);
    }
}

TEST_F(SysrootTest, UsbfsMemoryLimitFailuresAreLogged) {
    testing::LogCapture log;
    // The first call finds no file and must log the open failure. The second finds text that is
    // not a number and must log the parse failure. Each is logged once.
    raiseUsbfsMemoryLimit();
    EXPECT_EQ(log.count("opening /sys/module/usbcore/parameters/usbfs_memory_mb for read"), 1u);
    write("/sys/module/usbcore/parameters/usbfs_memory_mb", "junk\n");
    raiseUsbfsMemoryLimit();
    EXPECT_EQ(log.count("parsing /sys/module/usbcore/parameters/usbfs_memory_mb"), 1u);
}

}  // namespace
}  // namespace kestrun
