// The capture a bind performs, with the engine's worker on a scripted usbfs
// device and a fixture sysfs tree: drivers detached, the reset through the
// worker, and a failed reset giving the device back; and the hooks that take
// the device operations' place.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>

#include "core/mutex.h"
#include "core/platform.h"
#include "core/property_store.h"
#include "devices/device_manager.h"
#include "devices/device_operations.h"
#include "devices/device_table.h"
#include "devices/kernel_handback.h"
#include "devices/storage_release.h"
#include "tests/devices/sysfs_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/transfer/fake_usbfs.h"
#include "transfer/device_transfer_state.h"
#include "transfer/transfer_engine.h"

namespace kestrun {
namespace {

// The one address shared by the record, its transfer state and every capture and request call
// below; the hand-back test's "rt 112 complete" peer call carries the same number.
constexpr uint32_t kAddress = 112;
// The record's sysfs path, created inside the fixture tree; its last component, "1-1.2", is what
// the hand-back tests expect in drivers_probe and driver/unbind.
constexpr const char* kSysfs = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1.2";

// A reopened node is the same scripted device again, or reopenAs when set.
class ReopenAsFake final : public UsbfsOps {
  public:
    // Keeps the shared scripted device so that adopt can return new handles on it after the real
    // descriptor is closed.
    explicit ReopenAsFake(std::shared_ptr<test::FakeDevice> fake) : fake_(std::move(fake)) {}
    // Opens the real fixture file, so reopening the device node during a hand-back succeeds; a
    // failure comes back as a negative errno.
    int openNode(const char* path, int flags) override {
        int fd = ::open(path, flags | O_CLOEXEC);
        return fd >= 0 ? fd : -errno;
    }
    // control, claimPort and releasePort answer -ENOSYS whatever their arguments; in this fake,
    // only opening and adopting a node do anything.
    int control(int, uint8_t, uint8_t, uint16_t, uint16_t, void*, uint16_t, uint32_t) override {
        return -ENOSYS;
    }
    int claimPort(int, uint32_t) override { return -ENOSYS; }
    int releasePort(int, uint32_t) override { return -ENOSYS; }
    // Swaps the real descriptor for a handle on a scripted device, so calls made after a reopen
    // are recorded by a fake. That fake is reopenAs when it is set, and the original device
    // otherwise.
    std::unique_ptr<Usbfs> adopt(int fd) override {
        ::close(fd);
        return reopenAs ? reopenAs->open() : fake_->open();
    }
    // Set by the hand-back test before each passDeviceToKernel, so each round's reopened handle is
    // on a new fake and the old one's calls after close can be checked on their own.
    std::shared_ptr<test::FakeDevice> reopenAs;

  private:
    std::shared_ptr<test::FakeDevice> fake_;
};

// Gives each test one record at kAddress, registered in the manager's table, with a transfer state
// on the scripted fake and the engine's device worker already running on it.
class CaptureTest : public ::testing::Test {
  protected:
    // Files first: the unbind file and the device node must exist before a hand-back writes to one
    // and reopens the other.
    void SetUp() override {
        testing::writeFile(fx_.path(std::string(kSysfs) + "/driver/unbind"), "");
        testing::writeFile(fx_.path("/dev/bus/usb/001/003"), "");
        // The engine runs requests through the manager's own directory and operations, so work
        // done by the worker and by the manager reaches the same fake.
        engine_ = std::make_unique<TransferEngine>(&manager_.directory(), &manager_.operations(),
                                                   TransferSettings{});
        // Must succeed before any worker starts; TearDown's stopTransferThreads undoes it.
        ASSERT_EQ(engine_->startCancelPendingThread(), 0);
        peers_.engine = engine_.get();
        // Ownership passes to the table at the add call further down; transfer_ stays a non-owning
        // pointer, valid while the table holds the record.
        auto* d = new DeviceRecord;
        d->deviceAddress = kAddress;
        d->idVendor = 0x1234;
        d->idProduct = 0x5678;
        d->sysfsPath = kSysfs;
        // devicePath names the fixture node, so a hand-back's reopen goes through openNode on a
        // real file and then through adopt.
        snprintf(d->devicePath, sizeof d->devicePath, "%s",
                 fx_.path("/dev/bus/usb/001/003").c_str());
        d->transfer = std::make_unique<DeviceTransferState>(kAddress, fake_->open(), kSysfs);
        transfer_ = d->transfer.get();
        // The worker is started before the record is listed, so a test never sees a listed record
        // without a running worker.
        engine_->startDeviceWorker(*transfer_);
        manager_.table().add(std::unique_ptr<DeviceRecord>(d));
    }
    // Order matters: stop the worker, then close the handle, release the transfers, stop the
    // engine threads, and only then clear the peers' engine pointer and reset the table.
    void TearDown() override {
        engine_->stopDeviceWorker(*transfer_);
        transfer_->handle.close();
        engine_->releaseDeviceTransfers(*transfer_);
        engine_->stopTransferThreads();
        peers_.engine = nullptr;
        testing::resetDeviceState(manager_.table());
    }
    // Counts the fake's recorded calls equal to the whole string; "resetDevice" does not match
    // "resetDevice 1". The log grows across a test, so callers take a baseline.
    size_t count(const std::string& call) {
        auto calls = fake_->calls();
        return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
    }
    bool logged(const std::string& text) { return log_.text().find(text) != std::string::npos; }

    testing::SysfsFixture fx_;
    testing::FakePeers peers_;
    testing::LogCapture log_;
    StorageRelease storage_;
    // fake_ is declared before reopen_ and manager_ because members are built in declaration
    // order: reopen_ copies fake_, and manager_ takes reopen_.
    std::shared_ptr<test::FakeDevice> fake_ = std::make_shared<test::FakeDevice>();
    ReopenAsFake reopen_{fake_};
    DeviceManager manager_{peers_, reopen_};
    std::unique_ptr<TransferEngine> engine_;
    DeviceTransferState* transfer_ = nullptr;
};

// A successful capture with zero-copy enabled returns 1, and the fake sees each driver, reset,
// claim and capabilities call exactly once.
TEST_F(CaptureTest, DetachesDriversAndResetsThroughTheWorker) {
    ASSERT_EQ(setProperty("EnableBulkIntZeroCopy", "1"), 1);
    EXPECT_EQ(prepareDeviceForCapture(manager_, storage_, kAddress, 9), 1);
    EXPECT_EQ(count("getDriver 15"), 1u);
    EXPECT_EQ(count("disconnectDriver 0"), 1u);
    EXPECT_EQ(count("resetDevice"), 1u);
    EXPECT_EQ(count("disconnectClaim 0"), 1u);
    EXPECT_EQ(count("getCapabilities"), 1u);
    // Nothing handed back.
    EXPECT_EQ(testing::readFile(fx_.path("/sys/bus/usb/drivers_probe")), "");
}

// For both AutoAttachToKernel values, a reset scripted to fail makes the capture return -1, logs
// the error, and sends connection 9 the error text. Only with "1" is "1-1.2" written to
// drivers_probe and to the driver's unbind file.
TEST_F(CaptureTest, FailedResetGivesTheDeviceBack) {
    struct Case {
        const char* autoAttach;
        bool handedBack;
    } cases[] = {{"1", true}, {"0", false}};
    for (const Case& c : cases) {
        // Emptied each round, so the second case cannot see the first case's write.
        testing::writeFile(fx_.path("/sys/bus/usb/drivers_probe"), "");
        ASSERT_EQ(setProperty("AutoAttachToKernel", c.autoAttach), 1);
        // The next resetDevice the fake receives returns -EIO. Both the log and the peer text then
        // report -1.
        fake_->scriptResults("resetDevice", {-EIO});
        // The call log keeps earlier rounds' calls, so the check below compares against this
        // baseline.
        size_t releasedBefore = count("releaseInterface 0");
        EXPECT_EQ(prepareDeviceForCapture(manager_, storage_, kAddress, 9), -1);
        EXPECT_TRUE(logged("Error -1 resetting device 0x1234/0x5678 for capture"));
        auto calls = peers_.calls();
        EXPECT_NE(
            std::find(calls.begin(), calls.end(),
                      "text 9 Error \"Operation not permitted\" (-1) trying to use this device."),
            calls.end());
        // The reset released the interfaces once; the give-back once more.
        EXPECT_EQ(count("releaseInterface 0") - releasedBefore, 2u) << c.autoAttach;
        EXPECT_EQ(testing::readFile(fx_.path("/sys/bus/usb/drivers_probe")),
                  c.handedBack ? "1-1.2" : "")
            << c.autoAttach;
        EXPECT_EQ(testing::readFile(fx_.path(std::string(kSysfs) + "/driver/unbind")),
                  c.handedBack ? "1-1.2" : "");
        // After a hand-back the device is open again through its node.
        EXPECT_TRUE(transfer_->handle.isOpen());
        // Empty the unbind file again for the next case.
        testing::writeFile(fx_.path(std::string(kSysfs) + "/driver/unbind"), "");
    }
}

// On a NAS, a storage device's mounted partitions are unmounted through the fake umount, and a
// busy mount refuses the capture. Off a NAS, no umount runs: the log keeps exactly the two earlier
// lines.
TEST_F(CaptureTest, StorageApplianceUnmountsTheDiskFirst) {
    // The record as a USB disk, its one LUN sdb mounted.
    const uint8_t interface[9] = {9, 4, 0, 0, 2, 8, 6, 80, 0};
    // Writes into the listed record in place: a configuration header at 18, and the interface
    // descriptor right after it at 27.
    manager_.table().withRecord(kAddress, [&](DeviceRecord& d) {
        d.descriptors[18] = 9;
        d.descriptors[19] = 2;
        memcpy(d.descriptors + 27, interface, sizeof interface);
    });
    testing::addDisk(fx_, kSysfs, 0, "sdb");
    testing::TempDir bin;
    const std::string log = bin / "umount.log";
    // This local StorageRelease, built on the fake umount, shadows storage_ so that every umount
    // lands in log.
    StorageRelease storage(testing::writeFakeUmount(bin.path(), log));
    // Global platform state; set back to 0 later in the test.
    mutablePlatformInfo().isNas = 1;

    // Busy: refused before anything touches the device.
    fx_.write("/proc/self/mounts", "/dev/sdb1 /mnt/busy ext4 rw 0 0\n");
    EXPECT_EQ(prepareDeviceForCapture(manager_, storage, kAddress, 9), -1);
    EXPECT_EQ(count("getDriver 0"), 0u);
    EXPECT_EQ(count("resetDevice"), 0u);
    // Unmounted: captured.
    fx_.write("/proc/self/mounts", "/dev/sdb1 /mnt/usb ext4 rw 0 0\n");
    EXPECT_EQ(prepareDeviceForCapture(manager_, storage, kAddress, 9), 1);
    EXPECT_EQ(count("resetDevice"), 1u);
    // Elsewhere the machine's mounts are left alone.
    mutablePlatformInfo().isNas = 0;
    EXPECT_EQ(prepareDeviceForCapture(manager_, storage, kAddress, 9), 1);
    // Exactly two mount points, in call order: the non-NAS capture added none.
    EXPECT_EQ(testing::readFile(log), "/mnt/busy\n/mnt/usb\n");
}

// Holds the worker in a request's completion until released.
struct Gate final : RequestCompletion {
    // Tells the test it has entered, then blocks the worker inside this completion until open is
    // set. cv.wait releases mu, so the test can take the lock and set open.
    void requestDone(const TransferResult&) override {
        MutexLock l(&mu);
        entered = true;
        cv.signalAll();
        while (!open) cv.wait(&mu);
    }
    Mutex mu;
    CondVar cv{&mu};
    bool entered GUARDED_BY(mu) = false;
    bool open GUARDED_BY(mu) = false;
};

// Records that one request completed and the status it got.
struct Answer final : RequestCompletion {
    void requestDone(const TransferResult& r) override {
        MutexLock l(&mu);
        done = true;
        status = r.status;
    }
    Mutex mu;
    bool done GUARDED_BY(mu) = false;
    int32_t status GUARDED_BY(mu) = 0;
};

// Requests queued while the worker is blocked, then run after the handle closes, all complete with
// their case's status, and none of them, nor the gate's own request, reaches the fake.
TEST_F(CaptureTest, OperationsQueuedBeforeAnUnmanageAnswerGone) {
    struct Case {
        const char* name;
        DeviceRequest::Kind kind;
        int32_t status;
    } cases[] = {
        {"clear halt", ClearHaltRequest{0x81}, -19},
        {"reset endpoint", ResetEndpointRequest{0x02}, -19},
        {"reset device", ResetDeviceRequest{}, -19},
        {"reset and restore", ResetAndRestoreRequest{1, 0, {}}, -19},
        {"abort endpoint", AbortEndpointRequest{0x81}, 0},
        // Answers 0 whatever happens.
        {"full endpoint reset", FullEndpointResetRequest{0x81}, 0},
    };
    Gate gate;
    // Queued first: its completion holds the worker.
    engine_->queueDeviceRequest(kAddress, 0, new DeviceRequest(AbortEndpointRequest{}, gate));
    {
        // Waits until the worker sits in the gate, so the requests below are certainly queued
        // rather than running.
        MutexLock l(&gate.mu);
        while (!gate.entered) gate.cv.wait(&gate.mu);
    }
    // One completion per case; index i pairs the case with its answer.
    Answer answers[std::size(cases)];
    for (size_t i = 0; i < std::size(cases); ++i) {
        engine_->queueDeviceRequest(kAddress, 0,
                                    new DeviceRequest(std::move(cases[i].kind), answers[i]));
    }
    // The unmanage's order: the handle closes while the requests wait.
    transfer_->handle.close();
    {
        MutexLock l(&gate.mu);
        gate.open = true;
        gate.cv.signalAll();
    }
    // The worker is stopped before the answers are read, so every queued request has been handled
    // by then.
    engine_->stopDeviceWorker(*transfer_);
    for (size_t i = 0; i < std::size(cases); ++i) {
        MutexLock l(&answers[i].mu);
        EXPECT_TRUE(answers[i].done) << cases[i].name;
        EXPECT_EQ(answers[i].status, cases[i].status) << cases[i].name;
    }
    EXPECT_EQ(fake_->callsAfterClose(), 0);
    EXPECT_TRUE(fake_->calls().empty());
}

// Keeps every completion's status in arrival order; take returns them and empties the list, so
// each round checks only its own replies.
struct Replies final : RequestCompletion {
    Mutex mu;
    std::vector<int32_t> statuses GUARDED_BY(mu);
    void requestDone(const TransferResult& r) override {
        MutexLock l(&mu);
        statuses.push_back(r.status);
    }
    std::vector<int32_t> take() {
        MutexLock l(&mu);
        return std::exchange(statuses, {});
    }
};

// Bind, a 50 MiB bulk IN the device never answers, unbind, and again: the
// close of each hand-back kills the transfer's 3,200 URBs and nobody would
// reap them, so the hand-back itself answers and frees them.
TEST_F(CaptureTest, HandBackAnswersAndFreesTheTransfersItKilled) {
    // The reaper must be running before the transfer is queued; startUrbReaper reports success as
    // 1.
    peers_.driveReapers = true;
    ASSERT_EQ(engine_->startUrbReaper(*transfer_), 1);
    // 50 << 20 is 52,428,800 bytes; the test expects 3,200 URBs in flight, which averages 16,384
    // bytes per URB.
    constexpr uint32_t kLength = 50u << 20;
    std::vector<uint8_t> data(kLength);
    Replies replies;
    // The fake the handle is on this round; it becomes the reopened device's fake at the end of
    // each round.
    std::shared_ptr<test::FakeDevice> current = fake_;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        BulkIntTransferRequest bulk;
        bulk.endpoint = 0x81;
        bulk.urbType = 3;
        bulk.length = kLength;
        bulk.inData = data.data();
        engine_->queueDeviceRequest(kAddress, 0, new DeviceRequest(bulk, replies));
        ASSERT_NE(current->waitSubmitted(3200), nullptr);
        ASSERT_EQ(engine_->countInflightUrbs(*transfer_), 3200u);

        auto next = std::make_shared<test::FakeDevice>();
        // Set before the hand-back, so the reopened handle lands on a new fake and current's
        // callsAfterClose shows whether the old device was touched after close.
        reopen_.reopenAs = next;
        passDeviceToKernel(manager_, kAddress, kSysfs);
        EXPECT_EQ(engine_->countInflightUrbs(*transfer_), 0u);
        // Exactly one reply, -19, for the single bulk request; not one reply per URB.
        EXPECT_EQ(replies.take(), std::vector<int32_t>{-19});
        EXPECT_EQ(current->callsAfterClose(), 0);
        EXPECT_TRUE(transfer_->handle.isOpen());
        current = next;
    }
    auto calls = peers_.calls();
    // In the peers' call log, "stop rt" must come before "release handed back", and "rt 112
    // complete" after the release.
    auto stop = std::find(calls.begin(), calls.end(), "stop rt");
    auto release = std::find(calls.begin(), calls.end(), "release handed back");
    EXPECT_LT(stop, release) << "released with the reaper running or the handle open";
    EXPECT_NE(std::find(release, calls.end(), "rt 112 complete"), calls.end());
    // No reply arrives after the reaper stops: the hand-back already answered everything.
    engine_->stopUrbReaper(*transfer_);
    EXPECT_TRUE(replies.take().empty());
}

// A hook on an operation takes its place, an empty one too: the device is
// not touched and the operation reports 1. Only "#continue" lets it go on.
TEST_F(CaptureTest, HooksReplaceTheOperationsTheyAreOn) {
    using Op = std::function<int32_t(DeviceTransferState&)>;
    // Each Op calls one manager operation directly on the transfer state, so the result is the
    // operation's own return value.
    Op reset = [this](DeviceTransferState& t) { return manager_.operations().resetDevice(t); };
    Op resetEp = [this](DeviceTransferState& t) {
        return manager_.operations().resetEndpoint(t, 0x81);
    };
    Op clearHalt = [this](DeviceTransferState& t) {
        return manager_.operations().clearHaltOp(t, 0x02);
    };
    Op setConfig = [this](DeviceTransferState& t) {
        return manager_.operations().syncSetConfig(t, 2);
    };
    // A hook's configuration remap sets the configuration past the hook.
    Op remap = [this](DeviceTransferState&) {
        // Goes through the table by address rather than through the operations, and per the last
        // case it sets configuration 2 even with an empty hook.
        return syncSetConfigOf(manager_.table(), kAddress, 2);
    };
    struct Case {
        const char* key;  // none: no hook
        const char* command;
        Op op;
        const char* call;
        int32_t result;
        bool carriedOut;
    } cases[] = {
        {nullptr, nullptr, reset, "resetDevice", 0, true},
        {"onReset.1234.5678", "", reset, "resetDevice", 1, false},
        {"onReset.1234", "", reset, "resetDevice", 1, false},
        {"onReset", "", reset, "resetDevice", 1, false},
        {"onReset", "true #continue", reset, "resetDevice", 0, true},
        {"onResetEp.1234.5678", "", resetEp, "resetEndpoint 129", 1, false},
        {"onClearHalt", "", clearHalt, "clearHalt 2", 1, false},
        {"onSetConfiguration.1234", "", setConfig, "setConfiguration 2", 1, false},
        {"onSetConfiguration.1234", "true #continue", setConfig, "setConfiguration 2", 0, true},
        {"onSetConfiguration.1234", "", remap, "setConfiguration 2", 0, true},
    };
    for (const Case& c : cases) {
        // The trace shows key=command, so a failing case can be identified.
        SCOPED_TRACE(std::string(c.key ? c.key : "no hook") + "=" + (c.command ? c.command : ""));
        // Clearing the store keeps one case's hook from applying to the next.
        propertyStore().clear();
        if (c.key != nullptr) {
            ASSERT_EQ(setProperty(c.key, c.command), 1);
        }
        // Calls from earlier cases stay in the log; only this call's difference counts.
        size_t before = count(c.call);
        EXPECT_EQ(c.op(*transfer_), c.result);
        EXPECT_EQ(count(c.call) - before, c.carriedOut ? 1u : 0u);
    }
}

}  // namespace
}  // namespace kestrun
