// Ignoring and unignoring: the edits of IgnoredDevices as tables, then the
// requests on a fixture sysfs tree (devices unmanaged, the rescan, hostile
// serials, concurrent editors).
#include "devices/ignore.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "core/mutex.h"
#include "core/property_store.h"
#include "devices/device_manager.h"
#include "devices/discovery.h"
#include "devices/message_bytes.h"
#include "tests/devices/sysfs_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

namespace kestrun {
namespace {

using testing::findListed;
using testing::waitFor;

const std::nullopt_t kNone = std::nullopt;

TEST(IgnoreEdits, Ignore) {
    struct Case {
        std::optional<std::string> current;
        uint16_t vendor, product;
        const char* serial;
        std::optional<std::string> after;  // none: covered, nothing written
    } cases[] = {
        {kNone, 0x090c, 0x1000, nullptr, "90c/1000"},
        {kNone, 0x1234, 0x5678, "", "1234/5678/"},
        {"1005/b155", 0x1005, 0xb155, nullptr, kNone},
        {"424/ec00", 0x0424, 0xec00, "ABC", kNone},
        {"424/EC00", 0x0424, 0xec00, nullptr, kNone},
        {"", 0x1234, 0x5678, "ABC", "1234/5678/ABC"},
        {"424/ec00/X", 0x0424, 0xec00, nullptr, "424/ec00/X,424/ec00"},
        {"424/ec00/X", 0x0424, 0xec00, "X", kNone},
        {"424/ec00/X", 0x0424, 0xec00, "x", "424/ec00/X,424/ec00/x"},
        {"424/ec00/X", 0x0424, 0xec00, "XY", "424/ec00/X,424/ec00/XY"},
        {"424/7800", 0x0424, 0xec00, nullptr, "424/7800,424/ec00"},
        {"1/2,,3/4", 0x0003, 0x0004, nullptr, kNone},
        // vendor-only entries and "any product" forms cover every product
        {"46d", 0x046d, 0xc52b, "S", kNone},
        {"46d/*", 0x046d, 0xc52b, nullptr, kNone},
        {"46d/0", 0x046d, 0xc52b, nullptr, kNone},
        {"46d", 0x046e, 0xc52b, nullptr, "46d,46e/c52b"},
        {"garbage", 0x0001, 0x0002, nullptr, "garbage,1/2"},
    };
    for (const Case& c : cases) {
        std::optional<std::string> after =
            ignoredDevicesAfterIgnore(c.current, c.vendor, c.product, c.serial);
        EXPECT_EQ(after, c.after) << c.current.value_or("(none)") << " + " << std::hex << c.vendor
                                  << ":" << c.product << "/" << (c.serial ? c.serial : "-");
    }
}

TEST(IgnoreEdits, Unignore) {
    struct Case {
        std::optional<std::string> current;
        const char* request;
        std::optional<std::string> after;  // none: nothing written, no rescan
    } cases[] = {
        {"424/ec00,424/7800", "424/ec00", "424/7800"},
        {"424/ec00/X", "424/ec00", kNone},
        {"424/ec00/X", "424/ec00/X", ""},
        {"424/ec00/X", "424/ec00/x", kNone},
        {"424/ec00", "424/ec00/X", kNone},
        {"424/ec00", "0424/EC00", ""},
        {"424/ec00", "10424/1ec00", ""},  // compared as 16-bit values
        {"424/ec00", "//424//ec00//", ""},
        {"1/2,424/ec00,3/4,424/ec00", "424/ec00", "1/2,3/4"},
        {"1/2", "", kNone},
        {"1/2", "garbage", kNone},
        {"", "1/2", kNone},
        {kNone, "1/2", kNone},
        // vendor-only entries: removed only by a vendor-only request
        {"46d,46d/c52b", "46d", "46d/c52b"},
        {"46d", "46d/c52b", kNone},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ignoredDevicesAfterUnignore(c.current, c.request), c.after)
            << c.current.value_or("(none)") << " - " << c.request;
    }
}

TEST(IgnoreEdits, HostileSerials) {
    struct Case {
        std::string serial;
        bool storable;
    } cases[] = {
        {"ABC123", true}, {"", true},
        {"$HOME", true},  {"{x}", true},
        {"a\rb", false},  {"a\nb", false},
        {"a\tb", false},  {"a\x01", false},
        {"\x7f", false},  {std::string("a\0b", 3), false},
        {"a,b", false},   {"a${HOME}", false},
        {"${", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(clientSerialStorable(c.serial), c.storable) << c.serial;
    }
}

// A rescan that blocks until the test lets it end, counting its runs.
class HeldRescan {
  public:
    void run() {
        MutexLock l(&mu_);
        ++started_;
        cv_.signalAll();
        while (permits_ == 0) cv_.wait(&mu_);
        --permits_;
    }
    void letOneEnd() {
        MutexLock l(&mu_);
        ++permits_;
        cv_.signalAll();
    }
    void waitStarted(int n) {
        MutexLock l(&mu_);
        while (started_ < n) cv_.wait(&mu_);
    }
    int started() {
        MutexLock l(&mu_);
        return started_;
    }

  private:
    Mutex mu_;
    CondVar cv_{&mu_};
    int started_ GUARDED_BY(mu_) = 0;
    int permits_ GUARDED_BY(mu_) = 0;
};

// One rescan runs at a time; every request while it runs folds into the one
// that follows it, on the same thread; stop drops that one.
TEST(Rescans, RequestsDuringARescanFoldIntoOneThatFollows) {
    HeldRescan held;
    Rescans rescans([&] { held.run(); });
    ASSERT_TRUE(rescans.start());
    held.waitStarted(1);
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(rescans.start()) << i;
    EXPECT_EQ(rescans.running(), 1);
    held.letOneEnd();
    held.waitStarted(2);
    EXPECT_EQ(rescans.running(), 1);
    // Asked for during the folded one: one more follows it.
    EXPECT_TRUE(rescans.start());
    held.letOneEnd();
    held.waitStarted(3);
    // Stopping drops a pending one and waits for the running one.
    EXPECT_TRUE(rescans.start());
    std::thread stopper([&] { rescans.stop(); });
    EXPECT_TRUE(waitFor([&] { return !rescans.start(); })) << "refused once stopping";
    held.letOneEnd();
    stopper.join();
    EXPECT_EQ(rescans.running(), 0);
    EXPECT_EQ(held.started(), 3);
    rescans.reopen();
    held.letOneEnd();
    ASSERT_TRUE(rescans.start());
    rescans.stop();
    EXPECT_EQ(held.started(), 4);
}

class IgnoreTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(manager_.startDeviceManagerThread(), 0); }
    void TearDown() override {
        // Returns once the rescan's thread has left its count.
        rescans_.stop();
        manager_.stopDeviceManagerThread();
        testing::resetDeviceState(manager_.table());
    }
    std::string ignored() {
        return propertyStore().getRawStringProperty("IgnoredDevices").value_or("(none)");
    }

    // A request of this type with the payload given.
    static std::vector<uint8_t> request(uint8_t type, const std::string& payload) {
        std::vector<uint8_t> m(kMessageHeaderSize + payload.size(), 0);
        m[0] = type;
        putLe32(&m[kHeaderLengthOffset], static_cast<uint32_t>(payload.size()));
        memcpy(m.data() + kMessageHeaderSize, payload.data(), payload.size());
        return m;
    }
    static std::string ignorePayload(uint16_t vendor, uint16_t product, bool hasSerial,
                                     const std::string& serial, size_t length = 133) {
        std::string p(length, '\0');
        putLe16(reinterpret_cast<uint8_t*>(p.data()), vendor);
        putLe16(reinterpret_cast<uint8_t*>(p.data()) + 2, product);
        if (length > 4) p[4] = hasSerial ? 1 : 0;
        for (size_t i = 0; i < serial.size() && 5 + i < length; ++i) p[5 + i] = serial[i];
        return p;
    }

    testing::SysfsFixture fx_;
    AdmissionLists admission_;
    Rescans rescans_{[this] { enumerateDevices(manager_, admission_); }};
    testing::FakeUsbfs usbfs_;
    testing::FakePeers peers_;
    testing::LogCapture log_;
    DeviceManager manager_{peers_, usbfs_, ignoreDevice};
};

// The entry with a serial also takes the devices without one, as admission
// would keep them out; another serial and another product stay.
TEST_F(IgnoreTest, IgnoreUnmanagesWhatTheNewEntryMatches) {
    fx_.add({.name = "usb1", .deviceClass = 9, .maxchild = 8});
    fx_.add({.name = "1-1", .serial = "ABC"});
    fx_.add({.name = "1-2", .serial = "DEF"});
    fx_.add({.name = "1-3"});
    fx_.add({.name = "1-4", .productId = 0x9999, .serial = "ABC"});
    enumerateDevices(manager_, admission_);
    ASSERT_NE(findListed(manager_.table(), 13), nullptr);
    std::vector<uint8_t> m = request(MSG_IGNORE_DEVICE, ignorePayload(0x1234, 0x5678, true, "ABC"));
    handleIgnoreDeviceRequest(manager_, 1, m.data());
    EXPECT_EQ(ignored(), "1234/5678/ABC");
    EXPECT_EQ(findListed(manager_.table(), 11), nullptr);
    EXPECT_NE(findListed(manager_.table(), 12), nullptr);
    EXPECT_EQ(findListed(manager_.table(), 13), nullptr);
    EXPECT_NE(findListed(manager_.table(), 14), nullptr);
    // What went stays out at the next enumeration.
    enumerateDevices(manager_, admission_);
    EXPECT_EQ(findListed(manager_.table(), 11), nullptr);
    EXPECT_EQ(findListed(manager_.table(), 13), nullptr);
}

TEST_F(IgnoreTest, SerialCountsOnlyInALongPayloadWithItsFlag) {
    fx_.add({.name = "usb1", .deviceClass = 9, .maxchild = 8});
    fx_.add({.name = "1-1", .serial = "ABC"});
    fx_.add({.name = "1-2", .serial = "DEF"});
    enumerateDevices(manager_, admission_);
    struct Case {
        std::string payload;
        const char* stored;
    } cases[] = {
        {ignorePayload(0x1111, 0x2222, true, "ABC", 132), "1111/2222"},
        {ignorePayload(0x1111, 0x3333, false, "ABC"), "1111/2222,1111/3333"},
        {ignorePayload(0x1111, 0x4444, true, "ABC"), "1111/2222,1111/3333,1111/4444/ABC"},
        {ignorePayload(0x1111, 0x5555, true, "", 3), "1111/2222,1111/3333,1111/4444/ABC"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> m = request(MSG_IGNORE_DEVICE, c.payload);
        handleIgnoreDeviceRequest(manager_, 1, m.data());
        EXPECT_EQ(ignored(), c.stored);
    }
    EXPECT_NE(findListed(manager_.table(), 11), nullptr);
    EXPECT_NE(findListed(manager_.table(), 12), nullptr);
}

TEST_F(IgnoreTest, HostileSerialIsRefusedAndNothingStored) {
    fx_.add({.name = "usb1", .deviceClass = 9, .maxchild = 8});
    fx_.add({.name = "1-1", .serial = "ABC"});
    enumerateDevices(manager_, admission_);
    for (const char* serial : {"A,B", "A\nB", "A\rB", "A\x01B", "${HOME}"}) {
        std::vector<uint8_t> m =
            request(MSG_IGNORE_DEVICE, ignorePayload(0x1234, 0x5678, true, serial));
        handleIgnoreDeviceRequest(manager_, 1, m.data());
        EXPECT_EQ(ignored(), "(none)") << serial;
    }
    // One connection's refusals: logged once an interval.
    EXPECT_EQ(log_.count("Warning, refused to ignore device [1234:5678]"), 1u);
    EXPECT_NE(findListed(manager_.table(), 11), nullptr);
}

TEST_F(IgnoreTest, UnignoreRescansAndTheDeviceComesBack) {
    fx_.add({.name = "usb1", .deviceClass = 9, .maxchild = 8});
    fx_.add({.name = "1-1"});
    ASSERT_EQ(setProperty("IgnoredDevices", "1234/5678,1/2"), 1);
    enumerateDevices(manager_, admission_);
    ASSERT_EQ(findListed(manager_.table(), 11), nullptr);
    std::string text = "1234/5678";
    std::vector<uint8_t> m = request(MSG_UNIGNORE_DEVICE, text);  // no NUL: ends at the payload
    handleUnignoreDeviceRequest(peers_, rescans_, 1, m.data());
    EXPECT_EQ(ignored(), "1/2");
    EXPECT_TRUE(waitFor([this] { return findListed(manager_.table(), 11) != nullptr; }));
    // Once shutdown began no rescan starts.
    rescans_.stop();
    EXPECT_FALSE(rescans_.start());
}

// Rescans that take long to read sysfs (here a uevent that is a FIFO the test
// feeds) while unignores keep coming: one rescan runs at a time and the
// requests meanwhile fold into one that follows it; an unignore that removes
// nothing writes nothing and rescans nothing.
TEST_F(IgnoreTest, UnignoresFoldIntoOneRescanAtATime) {
    fx_.add({.name = "usb1", .deviceClass = 9, .maxchild = 8});
    fx_.add({.name = "1-1"});
    std::string uevent = fx_.path(fx_.deviceDir("1-1")) + "/uevent";
    ASSERT_EQ(unlink(uevent.c_str()), 0);
    ASSERT_EQ(mkfifo(uevent.c_str(), 0600), 0);
    // Read-write: a reader's open never waits, its read waits for a chunk.
    int feed = ::open(uevent.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(feed, 0);
    const std::string chunk = "DEVTYPE=usb_interface\n";  // not a device: read each time
    auto unread = [feed] {
        int n = -1;
        return ioctl(feed, FIONREAD, &n) == 0 ? n : -1;
    };
    auto feedOne = [&] {
        ASSERT_EQ(::write(feed, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
        EXPECT_TRUE(waitFor([&] { return unread() == 0; })) << "no rescan read it";
    };

    std::string list;
    for (int i = 1; i <= 40; ++i) list += (list.empty() ? "" : ",") + std::to_string(i) + "/1";
    ASSERT_EQ(setProperty("IgnoredDevices", list.c_str()), 1);
    unignoreDevice(rescans_, "99/1");
    EXPECT_EQ(ignored(), list);
    EXPECT_EQ(rescans_.running(), 0);

    for (int i = 1; i <= 40; ++i) unignoreDevice(rescans_, std::to_string(i) + "/1");
    EXPECT_EQ(ignored(), "");
    EXPECT_EQ(rescans_.running(), 1);
    // The one running, then the one folded from the other 39.
    feedOne();
    feedOne();
    EXPECT_TRUE(waitFor([this] { return rescans_.running() == 0; }));

    // Whatever waits still (when rescans did not fold) reads a plain file.
    std::string plain = uevent + ".plain";
    testing::writeFile(plain, chunk);
    ASSERT_EQ(rename(plain.c_str(), uevent.c_str()), 0);
    (void)!::write(feed, chunk.data(), chunk.size());
    ::close(feed);
}

TEST_F(IgnoreTest, IgnoredListReply) {
    struct Case {
        std::optional<std::string> setting;
        std::string payload;
    } cases[] = {
        {kNone, std::string(1, '\0')},
        {"", std::string(1, '\0')},
        {"424/ec00,1/2", std::string("424/ec00,1/2\0", 13)},
    };
    for (const Case& c : cases) {
        propertyStore().clear();
        if (c.setting) {
            ASSERT_EQ(setProperty("IgnoredDevices", c.setting->c_str()), 1);
        }
        size_t before = peers_.sent().size();
        handleGetIgnoredDevicesRequest(peers_, 7);
        std::vector<testing::FakePeers::Sent> sent = peers_.sent();
        ASSERT_EQ(sent.size(), before + 1);
        const std::vector<uint8_t>& reply = sent.back().bytes;
        EXPECT_EQ(sent.back().connection, 7);
        ASSERT_EQ(reply.size(), kMessageHeaderSize + c.payload.size());
        EXPECT_EQ(reply[0], MSG_GET_IGNORED_DEVICES_REPLY);
        for (size_t i = 1; i < kHeaderLengthOffset; ++i) EXPECT_EQ(reply[i], 0) << i;
        EXPECT_EQ(getLe32(&reply[kHeaderLengthOffset]), c.payload.size());
        EXPECT_EQ(std::string(reply.begin() + kMessageHeaderSize, reply.end()), c.payload);
    }
}

// Ignores on the DeviceManager thread and unignores on dispatch threads edit
// the one setting at once; every change survives.
TEST_F(IgnoreTest, ConcurrentEditorsKeepEachOthersChanges) {
    std::string initial;
    for (int i = 0; i < 40; ++i) {
        if (!initial.empty()) initial += ",";
        initial += "f" + std::to_string(i) + "/1";
    }
    ASSERT_EQ(setProperty("IgnoredDevices", initial.c_str()), 1);
    std::thread ignorer([this] {
        for (int i = 0; i < 40; ++i)
            ignoreDevice(manager_, 1, static_cast<uint16_t>(0xa00 + i), 1, nullptr);
    });
    std::thread unignorer([this] {
        for (int i = 0; i < 40; ++i) unignoreDevice(rescans_, "f" + std::to_string(i) + "/1");
    });
    ignorer.join();
    unignorer.join();
    for (int i = 0; i < 40; ++i) {
        char entry[16];
        snprintf(entry, sizeof(entry), "%x/1", 0xa00 + i);
        EXPECT_NE(ignored().find(entry), std::string::npos) << entry;
        EXPECT_EQ(ignored().find("f" + std::to_string(i) + "/1,"), std::string::npos);
    }
    std::string list = ignored();
    EXPECT_EQ(std::count(list.begin(), list.end(), ','), 39) << list;
}

// Clients grow the list; past the bound a new entry is refused and logged,
// while an ignore that an entry already covers still succeeds quietly.
TEST_F(IgnoreTest, FullListRefusesNewEntries) {
    std::string full;
    for (size_t i = 0; i < kMaxIgnoredDevices; ++i) {
        if (!full.empty()) full += ",";
        char entry[16];
        snprintf(entry, sizeof(entry), "%zx/1", 0x100 + i);
        full += entry;
    }
    ASSERT_EQ(setProperty("IgnoredDevices", full.c_str()), 1);
    ignoreDevice(manager_, 1, 0xbeef, 1, nullptr);
    EXPECT_EQ(ignored(), full);
    EXPECT_TRUE(log_.contains("refused to ignore device [beef:0001]"));
    unignoreDevice(rescans_, "100/1");
    ignoreDevice(manager_, 1, 0xbeef, 1, nullptr);
    EXPECT_NE(ignored().find("beef/1"), std::string::npos) << ignored();
}

}  // namespace
}  // namespace kestrun
