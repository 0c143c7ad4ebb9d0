// The hot-plug monitor fed by a fake uevent source: what reaches the
// consumer, in which order, and how socket errors end or do not end it;
// then the daemon's sink on a fixture sysfs tree with the DeviceManager
// thread running.
#include "devices/hotplug.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <thread>
#include <variant>

#include "core/mutex.h"
#include "devices/device_manager.h"
#include "devices/device_record.h"
#include "devices/discovery.h"
#include "tests/devices/sysfs_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

namespace kestrun {
namespace {

using namespace std::string_literals;
using testing::LogCapture;
using testing::waitFor;

const std::string kDevA = "/devices/pci0000:00/0000:00:14.0/usb1/1-2";
const std::string kDevB = "/devices/pci0000:00/0000:00:14.0/usb1/1-3";
// Default sender of pushed datagrams, with a first field of 0; a removal from a sender whose first
// field is 777 never reaches the sink in the first test.
const UeventSender kKernel{0, kUeventGroupKernel, true, 0};

std::string kernelMessage(const std::string& action, const std::string& devpath,
                          const std::string& devtype = "usb_device") {
    // The s suffix makes each literal a std::string, so the embedded NULs are kept instead of
    // ending the literal. For example, kernelMessage("add", "/x") gives "add@/x", then ACTION=add,
    // SUBSYSTEM=usb and DEVTYPE=usb_device, each followed by a NUL.
    return action + "@" + devpath + "\0ACTION="s + action + "\0SUBSYSTEM=usb\0DEVTYPE="s + devtype +
           "\0"s;
}

// Plays a script: each waitReadable takes the next poll result (1 once
// datagrams are queued, else waits like poll until more come or the fake is
// closed); each receive takes the next datagram or error.
class FakeUeventSource final : public UeventSource {
  public:
    struct Datagram {
        std::string bytes;
        UeventSender sender;
    };
    using Item = std::variant<Datagram, int>;  // int: a -errno of receive

    int openSocket() override {
        MutexLock l(&mu_);
        return openResult_;
    }
    int bindGroup(uint32_t group) override {
        MutexLock l(&mu_);
        group_ = group;
        return 0;
    }
    // Scripted poll results come before everything else, so a test can inject -EINTR or -EBADF
    // ahead of any datagram. Otherwise this reports 1 only while items_ holds a datagram or an
    // error.
    int waitReadable(int timeoutMs) override {
        MutexLock l(&mu_);
        if (!pollResults_.empty()) {
            int r = pollResults_.front();
            pollResults_.pop_front();
            return r;
        }
        // Waits at most once, and skips the wait when something is queued, after close or after a
        // wakeWait. A negative timeout waits without limit, so TearDown closes the fake.
        if (items_.empty() && !closed_ && !woken_) {
            if (timeoutMs < 0) {
                cv_.wait(&mu_);
            } else {
                cv_.waitFor(&mu_, std::chrono::milliseconds(timeoutMs));
            }
        }
        // Clearing the flag here makes each wakeWait release one wait only.
        woken_ = false;
        return items_.empty() ? 0 : 1;
    }
    void wakeWait() override {
        MutexLock l(&mu_);
        woken_ = true;
        cv_.signalAll();
    }
    // An error item is returned as the receive result itself, so pushError(-ENOBUFS) looks to the
    // monitor like lost datagrams. An empty queue answers -EAGAIN.
    ssize_t receive(uint8_t* buf, size_t size, UeventSender* sender) override {
        MutexLock l(&mu_);
        if (items_.empty()) return -EAGAIN;
        Item item = items_.front();
        items_.pop_front();
        if (const int* err = std::get_if<int>(&item)) return *err;
        const Datagram& d = std::get<Datagram>(item);
        size_t n = std::min(size, d.bytes.size());
        memcpy(buf, d.bytes.data(), n);
        *sender = d.sender;
        return static_cast<ssize_t>(n);
    }

    void push(std::string bytes, UeventSender sender = kKernel) {
        MutexLock l(&mu_);
        items_.push_back(Datagram{std::move(bytes), sender});
        cv_.signalAll();
    }
    void pushError(int err) {
        MutexLock l(&mu_);
        items_.push_back(err);
        cv_.signalAll();
    }
    void pushPollResult(int r) {
        MutexLock l(&mu_);
        pollResults_.push_back(r);
        cv_.signalAll();
    }
    void failOpen(int err) {
        MutexLock l(&mu_);
        openResult_ = err;
    }
    // After this, waitReadable never blocks, so a monitor thread parked in it can return.
    void close() {
        MutexLock l(&mu_);
        closed_ = true;
        cv_.signalAll();
    }
    uint32_t group() {
        MutexLock l(&mu_);
        return group_;
    }

  private:
    Mutex mu_;
    CondVar cv_{&mu_};
    std::deque<Item> items_ GUARDED_BY(mu_);
    std::deque<int> pollResults_ GUARDED_BY(mu_);
    int openResult_ GUARDED_BY(mu_) = 0;
    uint32_t group_ GUARDED_BY(mu_) = 0;
    bool closed_ GUARDED_BY(mu_) = false;
    bool woken_ GUARDED_BY(mu_) = false;
};

// Records what the consumer hands on; a removal can be held until released.
class RecordingSink final : public HotplugSink {
  public:
    void deviceAdded(const std::string& devpath) override { record("add " + devpath); }
    // Records "remove" before the hold and "removed" after it, so a test can tell a removal that
    // started from one that finished. cv_.wait releases mu_, so holdRemovals can run meanwhile.
    void deviceRemoved(const std::string& devpath) override {
        MutexLock l(&mu_);
        seen_.push_back("remove " + devpath);
        while (holdRemovals_) cv_.wait(&mu_);
        seen_.push_back("removed " + devpath);
    }
    void rescan() override { record("rescan"); }

    std::vector<std::string> seen() {
        MutexLock l(&mu_);
        return seen_;
    }
    // Polls through waitFor until at least n entries are recorded and returns its result, so tests
    // ASSERT on it instead of reading a short list.
    bool waitForCount(size_t n) {
        return waitFor([&] { return seen().size() >= n; });
    }
    void holdRemovals(bool hold) {
        MutexLock l(&mu_);
        holdRemovals_ = hold;
        cv_.signalAll();
    }

  private:
    void record(std::string s) {
        MutexLock l(&mu_);
        seen_.push_back(std::move(s));
    }
    Mutex mu_;
    CondVar cv_{&mu_};
    std::vector<std::string> seen_ GUARDED_BY(mu_);
    bool holdRemovals_ GUARDED_BY(mu_) = false;
};

class HotplugMonitorTest : public ::testing::Test {
  protected:
    // The raw pointer is taken before ownership moves into the monitor, so the test can still
    // script the fake. The monitor starts before the consumer, and both must return 0.
    void start(bool udevMode = false) {
        auto source = std::make_unique<FakeUeventSource>();
        source_ = source.get();
        monitor_ = std::make_unique<HotplugMonitor>(std::move(source), &sink_, udevMode);
        ASSERT_EQ(monitor_->startMonitor(), 0);
        ASSERT_EQ(monitor_->startConsumer(), 0);
    }
    // Closing the fake first lets a monitor thread waiting in waitReadable without a timeout
    // return before monitor_ is destroyed. source_ stays null in tests that never call start.
    void TearDown() override {
        if (source_ != nullptr) source_->close();
        monitor_.reset();
    }

    RecordingSink sink_;
    FakeUeventSource* source_ = nullptr;
    std::unique_ptr<HotplugMonitor> monitor_;
    LogCapture log_;
};

TEST_F(HotplugMonitorTest, UsbDeviceEventsReachTheConsumerInOrder) {
    start();
    EXPECT_TRUE(waitFor([&] { return source_->group() == kUeventGroupKernel; }));
    source_->push(kernelMessage("add", kDevA));
    source_->push(kernelMessage("change", kDevA));
    source_->push(kernelMessage("add", kDevA + "/1-2:1.0", "usb_interface"));
    source_->push(kernelMessage("remove", kDevB), UeventSender{777, kUeventGroupKernel, true, 0});
    source_->push(kernelMessage("remove", kDevA));
    source_->push(kernelMessage("add", kDevA));
    // Four entries: the add, the two-part removal and the re-add of kDevA. The change, the
    // usb_interface add and the removal from 777 are dropped. Because the re-add is pushed last,
    // reaching four means all earlier datagrams were handled.
    ASSERT_TRUE(sink_.waitForCount(4));
    std::vector<std::string> want = {"add " + kDevA, "remove " + kDevA, "removed " + kDevA,
                                     "add " + kDevA};
    EXPECT_EQ(sink_.seen(), want);
}

TEST_F(HotplugMonitorTest, UdevModeJoinsUdevsGroupAndReadsItsFormat) {
    start(true);
    EXPECT_TRUE(waitFor([&] { return source_->group() == kUeventGroupUdev; }));
    // Builds a udev-form datagram: the libudev prefix and its NUL (8 bytes), four fixed bytes and
    // four zero bytes, then at byte 16 the 32-bit offset 40 in host byte order. resize pads the
    // string to 40, so the properties start exactly where the offset points.
    std::string udev = "libudev\0\xfe\xed\xca\xfe\0\0\0\0"s;
    uint32_t offset = 40;
    udev.append(reinterpret_cast<const char*>(&offset), 4);
    udev.resize(40, '\0');
    udev += "ACTION=add\0DEVPATH="s + kDevB + "\0"s;
    // A kernel-form datagram from sender 0 on the udev group, pushed first. The single expected
    // entry shows that udev mode does not hand it on.
    source_->push(kernelMessage("add", kDevA), UeventSender{0, kUeventGroupUdev, true, 0});
    // This udev-form datagram from sender 311 is the one delivered, although it carries no
    // SUBSYSTEM or DEVTYPE.
    source_->push(udev, UeventSender{311, kUeventGroupUdev, true, 0});
    ASSERT_TRUE(sink_.waitForCount(1));
    EXPECT_EQ(sink_.seen(), std::vector<std::string>{"add " + kDevB});
}

// A signal landing on the monitor thread or a passing receive error must not
// end hot-plug; lost datagrams are answered by a rescan after the events
// received before the loss.
TEST_F(HotplugMonitorTest, InterruptsAndOverrunsKeepTheMonitorGoing) {
    start();
    source_->pushPollResult(-EINTR);
    source_->pushPollResult(-EINTR);
    source_->push(kernelMessage("add", kDevA));
    // The interrupted receive leaves no entry. The -ENOBUFS after it puts the rescan between the
    // two adds and produces the log line checked below.
    source_->pushError(-EINTR);
    source_->pushError(-ENOBUFS);
    source_->push(kernelMessage("add", kDevB));
    ASSERT_TRUE(sink_.waitForCount(3));
    std::vector<std::string> want = {"add " + kDevA, "rescan", "add " + kDevB};
    EXPECT_EQ(sink_.seen(), want);
    EXPECT_TRUE(log_.contains("kernel events were lost"));
}

TEST_F(HotplugMonitorTest, SocketFailuresAreLogged) {
    // arrange scripts the fake before the monitor takes it. line is the expected log text, which
    // shows the errno as a positive number, so -EMFILE is logged as Error 24.
    struct FailureCase {
        const char* name;
        std::function<void(FakeUeventSource&)> arrange;
        const char* line;
    } cases[] = {
        {"open", [](FakeUeventSource& s) { s.failOpen(-EMFILE); },
         "Error 24 opening netlink socket for monitoring kernel events"},
        {"poll", [](FakeUeventSource& s) { s.pushPollResult(-EBADF); },
         "Error 9 polling netlink socket for kernel events"},
        {"receive",
         [](FakeUeventSource& s) {
             // A readable poll result makes the monitor go on to receive, which then fails with
             // -EIO.
             s.pushPollResult(1);
             s.pushError(-EIO);
         },
         "Error 5 receiving kernel event"},
    };
    // Each case builds its own fake and monitor and starts only the monitor, since only the log is
    // checked. The fixture's sink_ is passed in, but nothing is expected to reach it.
    for (const FailureCase& c : cases) {
        auto source = std::make_unique<FakeUeventSource>();
        c.arrange(*source);
        LogCapture log;
        HotplugMonitor monitor(std::move(source), &sink_, false);
        ASSERT_EQ(monitor.startMonitor(), 0);
        EXPECT_TRUE(waitFor([&] { return log.contains(c.line); })) << c.name << ": " << log.text();
        monitor.stopMonitor();
    }
}

// The consumer finishes the removal in hand before it stops (what was
// queued behind it may or may not be handled, depending on when the stop
// flag is seen).
TEST_F(HotplugMonitorTest, StopFinishesTheRemovalInHand) {
    start();
    sink_.holdRemovals(true);
    source_->push(kernelMessage("remove", kDevA));
    source_->push(kernelMessage("add", kDevB));
    // The first entry means the consumer is now blocked in the removal of kDevA, while the add of
    // kDevB is still queued or still in the fake.
    ASSERT_TRUE(sink_.waitForCount(1));
    source_->close();
    monitor_->stopMonitor();
    // stopConsumer runs on its own thread because it cannot return until the held removal ends.
    // The release comes only after that thread starts, so the join shows that the stop waited for
    // the removal.
    std::thread stopper([&] { monitor_->stopConsumer(); });
    sink_.holdRemovals(false);
    stopper.join();
    std::vector<std::string> seen = sink_.seen();
    // The add of kDevB may or may not follow, so only the first two entries are checked.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0], "remove " + kDevA);
    EXPECT_EQ(seen[1], "removed " + kDevA);
}

// --- the daemon's sink ---

class HotplugSinkTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(manager_.startDeviceManagerThread(), 0); }
    void TearDown() override {
        manager_.stopDeviceManagerThread();
        testing::resetDeviceState(manager_.table());
    }
    std::string devpath(const std::string& name) {
        // deviceDir gives the path under /sys. Dropping its first four characters gives the form
        // an event carries, e.g. "/sys/devices/..." becomes "/devices/...".
        return fx_.deviceDir(name).substr(4);  // without "/sys"
    }

    testing::SysfsFixture fx_;
    testing::FakeUsbfs usbfs_;
    testing::FakePeers peers_;
    LogCapture log_;
    // Declared after peers_ and usbfs_, so both exist when the manager is built from them. sink_
    // is likewise declared after admission_ and manager_.
    DeviceManager manager_{peers_, usbfs_};
    AdmissionLists admission_;
    std::unique_ptr<HotplugSink> sink_ = makeDeviceHotplugSink(admission_, manager_);
};

// Only the record whose sysfs path is the event's goes: an i2c client named
// 0-0011 does not remove hub 1-1 (address 11), nor does 11-2 remove 1-1.2's
// neighbour 1-12 (both address 112).
TEST_F(HotplugSinkTest, RemovalsFindTheirRecordBySysfsPath) {
    fx_.add({.name = "usb1", .deviceClass = 9, .maxchild = 12});
    fx_.add({.name = "1-1", .vendorId = 0x05e3, .deviceClass = 9, .maxchild = 4});
    fx_.add({.name = "1-12", .vendorId = 0x1111});
    enumerateDevices(manager_, admission_);
    ASSERT_NE(testing::findListed(manager_.table(), 11), nullptr);
    ASSERT_NE(testing::findListed(manager_.table(), 112), nullptr);
    HotplugSink& sink = *sink_;
    // Neither path matches any record's sysfs path, although their last parts resemble addresses
    // 11 and 112, so both records stay.
    sink.deviceRemoved("/devices/platform/i2c-0/0-0011");
    sink.deviceRemoved("/devices/pci0000:00/0000:00:14.0/usb11/11-2");
    EXPECT_NE(testing::findListed(manager_.table(), 11), nullptr);
    EXPECT_NE(testing::findListed(manager_.table(), 112), nullptr);
    sink.deviceRemoved(devpath("1-12"));
    EXPECT_EQ(testing::findListed(manager_.table(), 112), nullptr);
    EXPECT_NE(testing::findListed(manager_.table(), 11), nullptr);
    // The log shows product 5678 although no productId was given to the fixture here.
    EXPECT_TRUE(log_.contains("Unmanaging device 112 [1111:5678]"));
    sink.deviceRemoved(devpath("1-12"));  // gone already: nothing more
    EXPECT_EQ(log_.count("Unmanaging device"), 1u);
}

// Behind a chain of PCI bridges a device's resolved path passes 254
// characters; its record keeps all of it, so the removal and the rescan still
// find it.
TEST_F(HotplugSinkTest, DevicesOnLongSysfsPathsAreUnmanaged) {
    std::string controller = testing::kPciDir;
    // Each step adds a 13-character component such as "/0000:01:00.0" until the controller path
    // reaches 300 characters. bridge & 0xff keeps the number at two hex digits.
    for (unsigned bridge = 1; controller.size() < 300; ++bridge) {
        char name[32];
        snprintf(name, sizeof name, "/0000:%02x:00.0", bridge & 0xff);
        controller += name;
    }
    fx_.setControllerDir(controller);
    fx_.addStandardTree();
    enumerateDevices(manager_, admission_);
    DeviceRecord* d = testing::findListed(manager_.table(), 112);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->sysfsPath, fx_.deviceDir("1-1.2"));
    ASSERT_GT(d->sysfsPath.size(), 300u);
    HotplugSink& sink = *sink_;
    sink.deviceRemoved(devpath("1-1.2"));
    EXPECT_EQ(testing::findListed(manager_.table(), 112), nullptr);
    ASSERT_NE(testing::findListed(manager_.table(), 11), nullptr);

    // The hub's unplug was missed; the rescan sees it gone.
    std::filesystem::remove_all(fx_.path(fx_.deviceDir("1-1")));
    // The hub's directory was removed without any removal event. Only the rescan notices, which
    // produces the second "Unmanaging device" line.
    sink.rescan();
    EXPECT_EQ(testing::findListed(manager_.table(), 11), nullptr);
    EXPECT_EQ(log_.count("Unmanaging device"), 2u);
}

TEST_F(HotplugSinkTest, AddAdmitsAndRescanCatchesWhatWasMissed) {
    fx_.addStandardTree();
    HotplugSink& sink = *sink_;
    sink.deviceAdded(devpath("1-1.2"));
    ASSERT_NE(testing::findListed(manager_.table(), 112), nullptr);
    // While reports were lost: 1-1.2 unplugged, 1-1.3 plugged in.
    std::filesystem::remove_all(fx_.path(fx_.deviceDir("1-1.2")));
    fx_.add({.name = "1-1.3", .vendorId = 0x0bda});
    // The rescan drops 1-1.2, whose directory is gone, lists 1-1.3 as address 113, and keeps hub
    // 11.
    sink.rescan();
    EXPECT_EQ(testing::findListed(manager_.table(), 112), nullptr);
    EXPECT_NE(testing::findListed(manager_.table(), 113), nullptr);
    EXPECT_NE(testing::findListed(manager_.table(), 11), nullptr);
}

}  // namespace
}  // namespace kestrun
