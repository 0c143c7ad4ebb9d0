// The engine on a scripted device: worker, reaper and its control deadlines,
// dispatcher, cancel paths, failed thread starts and the unmanage sequence.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "core/little_endian.h"
#include "core/thread.h"
#include "tests/support/log_capture.h"
#include "tests/support/one_device_directory.h"
#include "tests/support/wait.h"
#include "tests/transfer/fake_usbfs.h"
#include "transfer/transfer_engine.h"

namespace kestrun {
namespace {

using test::FakeDevice;

// One request of each kind, its fields zero.
template <size_t... I>
std::vector<DeviceRequest::Kind> everyKind(std::index_sequence<I...>) {
    std::vector<DeviceRequest::Kind> kinds;
    (kinds.emplace_back(std::in_place_index<I>), ...);
    return kinds;
}

struct Reply {
    int32_t status, length, errorCount, startFrame;
};

// Collects replies by the request's completion; each must be answered once.
class Replies {
  public:
    struct Tag final : RequestCompletion {
        Tag(Replies* o, int i) : owner(o), id(i) {}
        void requestDone(const TransferResult& r) override {
            owner->add(id, {r.status, r.actualLength, r.errorCount, r.startFrame});
        }
        Replies* owner;
        int id;
    };
    RequestCompletion& tag(int id) {
        tags_.push_back(std::make_unique<Tag>(this, id));
        return *tags_.back();
    }
    // Waits (30 s at most) for the reply of id.
    bool wait(int id, Reply* out) {
        MutexLock l(&mu_);
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (got_.count(id) == 0) {
            if (std::chrono::steady_clock::now() > until) return false;
            cv_.waitFor(&mu_, std::chrono::milliseconds(100));
        }
        *out = got_[id].front();
        return true;
    }
    size_t count(int id) {
        MutexLock l(&mu_);
        return got_.count(id) ? got_[id].size() : 0;
    }
    size_t total() {
        MutexLock l(&mu_);
        size_t n = 0;
        for (auto& [id, v] : got_) n += v.size();
        return n;
    }

  private:
    void add(int id, Reply r) {
        MutexLock l(&mu_);
        got_[id].push_back(r);
        cv_.signalAll();
    }
    Mutex mu_;
    CondVar cv_{&mu_};
    std::map<int, std::vector<Reply>> got_ GUARDED_BY(mu_);
    std::vector<std::unique_ptr<Tag>> tags_;
};

class FakeOperations final : public DeviceOperations {
  public:
    int32_t clearHaltOp(DeviceTransferState&, uint8_t ep) override {
        return note("clearHaltOp", ep);
    }
    int32_t clearHalt(DeviceTransferState&, uint32_t ep) override { return note("clearHalt", ep); }
    int32_t resetEndpoint(DeviceTransferState&, uint8_t ep) override {
        return note("resetEndpoint", ep);
    }
    int32_t resetDevice(DeviceTransferState&) override {
        {
            MutexLock l(&mu_);
            if (holdResets_) {
                resetHeld_ = true;
                changed_.signalAll();
                while (holdResets_) changed_.wait(&mu_);
            }
        }
        return note("resetDevice", 0);
    }
    // A reset stops in the worker until releaseResets: the worker is busy.
    void holdResets() {
        MutexLock l(&mu_);
        holdResets_ = true;
    }
    bool waitResetHeld() {
        return testing::waitFor([this] {
            MutexLock l(&mu_);
            return resetHeld_;
        });
    }
    void releaseResets() {
        MutexLock l(&mu_);
        holdResets_ = false;
        changed_.signalAll();
    }
    int32_t syncSetConfig(DeviceTransferState&, int32_t v) override {
        return note("syncSetConfig", v);
    }
    std::vector<std::string> calls() {
        MutexLock l(&mu_);
        return calls_;
    }
    std::atomic<int32_t> result{0};

  private:
    int32_t note(const char* what, int64_t arg) {
        MutexLock l(&mu_);
        calls_.push_back(std::string(what) + " " + std::to_string(arg));
        return result.load();
    }
    Mutex mu_;
    CondVar changed_{&mu_};
    std::vector<std::string> calls_ GUARDED_BY(mu_);
    bool holdResets_ GUARDED_BY(mu_) = false;
    bool resetHeld_ GUARDED_BY(mu_) = false;
};

constexpr uint32_t kAddress = 112;

class EngineTest : public ::testing::Test {
  protected:
    // failStart: which thread start fails (1 the cancel thread, then the
    // worker, the reaper, the dispatcher), 0 none.
    void start(int controlTimeout = 3, int reaperPollMs = 20, int failStart = 0) {
        TransferSettings s;
        s.limits = UrbSizeLimits{};  // small limits: transfers split
        s.limits.usbfsMemoryBytes = usbfsMemoryBytes_;
        s.controlTimeoutSeconds = controlTimeout;
        s.reaperPollMs = reaperPollMs;
        s.nonResponsiveMs = 200;
        s.closeReapMs = 200;
        // Mappings are the fake's anonymous memory; noted with whether the
        // device's descriptor was closed by then.
        s.zeroCopyUnmap = [this](void* a, size_t n) {
            unmapped_.push_back({n, fake_->closed()});
            ::munmap(a, n);
        };
        engine_ = std::make_unique<TransferEngine>(&directory_, &ops_, s);
        Thread::failStartForTesting(failStart);
        int cancelStarted = engine_->startCancelPendingThread();
        device_ =
            std::make_unique<DeviceTransferState>(kAddress, fake_->open(), "/sys/devices/x/1-1.2");
        directory_.set(device_.get());
        started_[1] = engine_->startDeviceWorker(*device_);
        started_[2] = engine_->startUrbReaper(*device_);
        started_[3] = engine_->startCompletionDispatcher(*device_);
        Thread::failStartForTesting(0);
        // The cancel thread's start gives the system's errno as it is.
        EXPECT_EQ(cancelStarted, failStart == 1 ? -EAGAIN : 0);
        for (int k = 1; k < 4; ++k) EXPECT_EQ(started_[k], k + 1 == failStart ? 0 : 1) << k;
    }
    // The unmanage sequence; drain stands for its grace time, here waiting
    // until the reaper has reaped every discarded URB.
    size_t unmanage(bool drain = false) {
        unmanaged_ = true;
        engine_->discardInflightUrbs(*device_, "device removed");
        if (drain) waitInflight(0);
        engine_->stopUrbReaper(*device_);
        engine_->stopCompletionDispatcher(*device_);
        engine_->closeDeviceHandle(*device_);
        engine_->stopDeviceWorker(*device_);
        size_t left = engine_->releaseDeviceTransfers(*device_);
        directory_.set(nullptr);
        return left;
    }
    // The engine's part of a hand-back to the kernel: the device is reopened
    // as next, its worker and dispatcher running throughout.
    size_t handBack(const std::shared_ptr<FakeDevice>& next) {
        engine_->stopUrbReaper(*device_);
        engine_->closeDeviceHandle(*device_);
        size_t left = engine_->releaseHandedBackTransfers(*device_);
        device_->handle.reopen(next->open());
        EXPECT_EQ(engine_->startUrbReaper(*device_), 1);
        return left;
    }
    void TearDown() override {
        if (device_ != nullptr && !unmanaged_) unmanage();
        device_.reset();
        engine_.reset();
        EXPECT_EQ(fake_->callsAfterClose(), 0);
    }

    DeviceRequest* bulk(int id, uint32_t endpoint, uint32_t length) {
        BulkIntTransferRequest k;
        k.endpoint = endpoint;
        k.urbType = 3;
        k.length = length;
        buffers_.emplace_back(length + 1);
        if (endpoint & 0x80) {
            k.inData = buffers_.back().data();
        } else {
            k.outData = buffers_.back().data();
        }
        return new DeviceRequest(k, replies_.tag(id));
    }
    DeviceRequest* control(int id, UsbSetup setup, uint8_t* in = nullptr) {
        ControlTransferRequest k;
        k.setup = setup;
        k.inData = in;
        buffers_.emplace_back(setup.wLength + 1u);
        k.outData = buffers_.back().data();
        return new DeviceRequest(k, replies_.tag(id));
    }
    DeviceRequest* iso(int id, uint32_t endpoint, std::vector<uint32_t> lengths) {
        IsoTransferRequest k;
        k.endpoint = endpoint;
        k.packetCount = static_cast<uint16_t>(lengths.size());
        buffers_.emplace_back(lengths.size() * kIsoDescriptorSize + 1);
        for (size_t i = 0; i < lengths.size(); ++i) {
            putLe32(buffers_.back().data() + i * kIsoDescriptorSize, lengths[i]);
        }
        k.descriptors = buffers_.back().data();
        uint64_t total = 0;
        for (uint32_t l : lengths) total += l;
        buffers_.emplace_back(total + 1);
        k.inData = buffers_.back().data();
        k.outData = buffers_.back().data();
        buffers_.emplace_back(lengths.size() * kIsoDescriptorSize + 1);
        k.packetResults = buffers_.back().data();
        return new DeviceRequest(k, replies_.tag(id));
    }
    void waitInflight(size_t n) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (engine_->countInflightUrbs(*device_) != n) {
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "in flight stays";
            std::this_thread::yield();
        }
    }

    std::shared_ptr<FakeDevice> fake_ = std::make_shared<FakeDevice>();
    testing::OneDeviceDirectory directory_;
    FakeOperations ops_;
    Replies replies_;
    std::unique_ptr<TransferEngine> engine_;
    std::unique_ptr<DeviceTransferState> device_;
    std::vector<std::vector<uint8_t>> buffers_;
    struct Unmapped {
        size_t length;
        bool afterClose;
        bool operator==(const Unmapped&) const = default;
        friend void PrintTo(const Unmapped& u, std::ostream* os) {
            *os << u.length << (u.afterClose ? " after the close" : " before the close");
        }
    };
    std::vector<Unmapped> unmapped_;  // the test's thread only
    int started_[4] = {};
    bool unmanaged_ = false;
    uint64_t usbfsMemoryBytes_ = 0;  // no share unless a test sets one
};

TEST_F(EngineTest, BulkDeliveredOnceWhateverTheReapOrder) {
    const std::vector<std::vector<size_t>> orders = {{0, 1, 2}, {2, 1, 0}, {0, 2, 1}};
    start();
    const int lengths[] = {16384, 16384, 7232};
    for (size_t o = 0; o < orders.size(); ++o) {
        SCOPED_TRACE(o);
        const int id = static_cast<int>(o);
        engine_->queueDeviceRequest(kAddress, 0, bulk(id, 0x81, 40000));
        const size_t base = 3 * o;
        ASSERT_NE(fake_->waitSubmitted(base + 3), nullptr);
        for (size_t k = 0; k < 2; ++k) {
            size_t u = orders[o][k];
            fake_->complete(base + u, 0, lengths[u]);
        }
        waitInflight(1);
        EXPECT_EQ(replies_.count(id), 0u) << "delivered before its last URB was reaped";
        size_t u = orders[o][2];
        fake_->complete(base + u, 0, lengths[u]);
        Reply r;
        ASSERT_TRUE(replies_.wait(id, &r));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.length, 40000);
    }
    unmanage();
    for (int id = 0; id < 3; ++id) EXPECT_EQ(replies_.count(id), 1u);
}

TEST_F(EngineTest, CompletionStatusTable) {
    struct Case {
        const char* name;
        uint32_t endpoint;
        std::vector<int> submitResults;           // per URB; missing = accepted
        std::vector<std::pair<int, int>> reaped;  // status, length of each accepted URB
        int32_t status;
        int32_t length;
    };
    // The kernel's statuses and the engine's results are this host's errno
    // numbers; the wire's are the replies' business.
    const Case cases[] = {
        {"short first then two cancelled",
         0x81,
         {},
         {{-EREMOTEIO, 100}, {-ECONNRESET, 0}, {-ECONNRESET, 0}},
         0,
         100},
        {"out stall", 0x01, {}, {{0, 16384}, {-EPIPE, 0}, {0, 0}}, -EPIPE, 16384},
        {"submission fails at urb 2",
         0x81,
         {0, 0, -ENOMEM},
         {{0, 16384}, {0, 16384}},
         -ENOMEM,
         32768},
        {"continuation refused after short", 0x81, {0, -EREMOTEIO}, {{-EREMOTEIO, 50}}, 0, 50},
        // A stall stored by URB 0 is not turned into success by the refusal.
        {"continuation refused after stall", 0x81, {0, -EREMOTEIO}, {{-EPIPE, 0}}, -EPIPE, 0},
        {"first submission fails", 0x81, {-ENOSPC}, {}, -ENOSPC, 0},
    };
    start();
    size_t accepted = 0;
    for (size_t c = 0; c < std::size(cases); ++c) {
        const Case& k = cases[c];
        SCOPED_TRACE(k.name);
        fake_->scriptSubmitResults(k.submitResults);
        engine_->queueDeviceRequest(kAddress, 0, bulk(static_cast<int>(c), k.endpoint, 40000));
        if (!k.reaped.empty()) {
            ASSERT_NE(fake_->waitSubmitted(accepted + k.reaped.size()), nullptr);
        }
        for (size_t u = 0; u < k.reaped.size(); ++u) {
            fake_->complete(accepted + u, k.reaped[u].first, k.reaped[u].second);
        }
        accepted += k.reaped.size();
        Reply r;
        ASSERT_TRUE(replies_.wait(static_cast<int>(c), &r));
        EXPECT_EQ(r.status, k.status);
        EXPECT_EQ(r.length, k.length);
    }
}

TEST_F(EngineTest, IsoSplitFailureAndZeroPackets) {
    testing::LogCapture log;
    start();
    // 300 packets: URBs of 128, 128 and 44; the third submission fails.
    fake_->scriptSubmitResults({0, 0, -22});
    engine_->queueDeviceRequest(kAddress, 0, iso(1, 0x83, std::vector<uint32_t>(300, 192)));
    usbdevfs_urb* first = fake_->waitSubmitted(1);
    ASSERT_NE(first, nullptr);
    usbdevfs_urb* second = fake_->waitSubmitted(2);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->number_of_packets, 128);
    second->start_frame = 77;
    second->error_count = 1;
    fake_->complete(0, 0, 128 * 192);
    fake_->complete(1, 0, 128 * 192);
    Reply r;
    ASSERT_TRUE(replies_.wait(1, &r));
    EXPECT_EQ(r.status, -22);
    EXPECT_EQ(r.length, 256 * 192);
    EXPECT_EQ(r.errorCount, 1);
    EXPECT_EQ(r.startFrame, 77);
    // One line for the two batches that closed at 128: a client repeats it
    // with every such request, so the device's lines are limited.
    EXPECT_EQ(log.count("This server wont support > 128 frames for iso (np=300)"), 1u);

    engine_->queueDeviceRequest(kAddress, 0, iso(2, 0x83, {}));
    ASSERT_TRUE(replies_.wait(2, &r));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.length, 0);
    EXPECT_EQ(fake_->submittedCount(), 2u);
}

TEST_F(EngineTest, ControlSplitCopiesDataStageAndUsesIoctlsForThree) {
    start();
    std::vector<uint8_t> in(20000);
    fake_->setAutoComplete([](usbdevfs_urb* u) {
        auto* b = static_cast<uint8_t*>(u->buffer);
        uint16_t wLength = static_cast<uint16_t>(b[6] | b[7] << 8);
        memset(b + 8, wLength == 16384 ? 0xa1 : 0xb2, wLength);
        u->status = 0;
        u->actual_length = wLength;
        return true;
    });
    UsbSetup get{0x80, 6, 0x0100, 0, 20000};
    engine_->queueDeviceRequest(kAddress, 0, control(1, get, in.data()));
    Reply r;
    ASSERT_TRUE(replies_.wait(1, &r));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.length, 20000);
    EXPECT_EQ(in[0], 0xa1);
    EXPECT_EQ(in[16383], 0xa1);
    EXPECT_EQ(in[16384], 0xb2);
    EXPECT_EQ(in[19999], 0xb2);

    engine_->queueDeviceRequest(kAddress, 0, control(2, UsbSetup{0x00, 9, 0, 0, 0}));
    engine_->queueDeviceRequest(kAddress, 0, control(3, UsbSetup{0x00, 9, 2, 0, 0}));
    engine_->queueDeviceRequest(kAddress, 0, control(4, UsbSetup{0x01, 11, 1, 3, 0}));
    engine_->queueDeviceRequest(kAddress, 0, control(5, UsbSetup{0x02, 1, 0, 0x81, 0}));
    engine_->queueDeviceRequest(kAddress, 0, control(6, UsbSetup{0x02, 1, 1, 0x81, 0}));  // a URB
    for (int id = 2; id <= 6; ++id) ASSERT_TRUE(replies_.wait(id, &r)) << id;
    EXPECT_EQ(ops_.calls(),
              (std::vector<std::string>{"syncSetConfig -1", "syncSetConfig 2", "clearHalt 129"}));
    EXPECT_EQ(fake_->calls(), std::vector<std::string>{"setInterface 3 1"});
    EXPECT_EQ(fake_->submittedCount(), 3u);
}

class ControlDeadlineTest : public EngineTest, public ::testing::WithParamInterface<int> {};

// With ControlTimeout 0 the deadline has passed as soon as the kernel has the
// URB: it is discarded at once, but never before it was accepted (the fake
// refuses a discard of a URB it does not hold, which would log a warning).
TEST_P(ControlDeadlineTest, DiscardsAControlUrbThatNeverCompletes) {
    testing::LogCapture log;
    // A long poll time-out: the deadline must wake the reaper, not the poll.
    start(GetParam(), GetParam() == 0 ? 60000 : 20);
    std::vector<uint8_t> in(18);
    engine_->queueDeviceRequest(kAddress, 0,
                                control(1, UsbSetup{0x80, 6, 0x0100, 0, 18}, in.data()));
    Reply r;
    ASSERT_TRUE(replies_.wait(1, &r));
    EXPECT_EQ(r.status, -ENOENT);
    EXPECT_EQ(r.length, 0);
    EXPECT_EQ(fake_->discarded(), std::vector<usbdevfs_urb*>{fake_->waitSubmitted(1)});
    EXPECT_EQ(log.count("discarding urb"), 0u);
    if (GetParam() == 0) unmanage();  // within the wake, not the minute
}

INSTANTIATE_TEST_SUITE_P(ControlTimeout, ControlDeadlineTest, ::testing::Values(0, 1));

TEST_F(EngineTest, ControlDeadlinesFireOnlyForUrbsStillInFlight) {
    testing::LogCapture log;
    start(1);
    // wValue 1: the device answers at once; 0: never.
    fake_->setAutoComplete([](usbdevfs_urb* u) {
        auto* b = static_cast<uint8_t*>(u->buffer);
        if (b[2] != 1) return false;
        u->status = 0;
        u->actual_length = 2;
        return true;
    });
    // A refused submission has no deadline either.
    fake_->scriptSubmitResults({0, 0, -EPIPE});
    const uint16_t values[] = {1, 0, 0, 1, 0};
    for (int id = 0; id < 5; ++id) {
        engine_->queueDeviceRequest(kAddress, 0,
                                    control(id, UsbSetup{0xc0, 0x5a, values[id], 0, 2}));
    }
    const int32_t expected[] = {0, -ENOENT, -EPIPE, 0, -ENOENT};
    Reply r;
    for (int id = 0; id < 5; ++id) {
        ASSERT_TRUE(replies_.wait(id, &r)) << id;
        EXPECT_EQ(r.status, expected[id]) << id;
    }
    // Accepted: 0, 1, 3, 4. Every deadline has passed by the last discard,
    // and only the two URBs still in flight were discarded, in order.
    ASSERT_TRUE(fake_->waitDiscards(2));
    EXPECT_EQ(fake_->discarded(),
              (std::vector<usbdevfs_urb*>{fake_->waitSubmitted(2), fake_->waitSubmitted(4)}));
    EXPECT_EQ(log.count("discarding urb"), 0u);
    EXPECT_EQ(engine_->countInflightUrbs(*device_), 0u);
}

TEST_F(EngineTest, ReaperDrainsABurstInOneWake) {
    start();
    // 14 transfers of three URBs: more than one batch of reaps.
    for (int id = 0; id < 14; ++id) engine_->queueDeviceRequest(kAddress, 0, bulk(id, 0x81, 40000));
    ASSERT_NE(fake_->waitSubmitted(42), nullptr);
    const size_t before = fake_->readyPolls();
    fake_->completeBurst(0, 42, 0, 1);
    Reply r;
    for (int id = 0; id < 14; ++id) {
        ASSERT_TRUE(replies_.wait(id, &r)) << id;
        EXPECT_EQ(r.length, 3);
    }
    EXPECT_EQ(fake_->readyPolls() - before, 1u);
}

TEST_F(EngineTest, AbortEndpointDiscardsOnlyItsUrbs) {
    start();
    engine_->queueDeviceRequest(kAddress, 0, bulk(1, 0x81, 20000));  // two URBs on 0x81
    engine_->queueDeviceRequest(kAddress, 0, bulk(2, 0x02, 10));
    ASSERT_NE(fake_->waitSubmitted(3), nullptr);
    auto* abort = new DeviceRequest(AbortEndpointRequest{0x81}, replies_.tag(3));
    engine_->queueDeviceRequest(kAddress, 0, abort);
    Reply r;
    ASSERT_TRUE(replies_.wait(1, &r));
    EXPECT_EQ(r.status, -ENOENT);
    ASSERT_TRUE(replies_.wait(3, &r));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(replies_.count(2), 0u);
    fake_->complete(2, 0, 10);
    ASSERT_TRUE(replies_.wait(2, &r));
    EXPECT_EQ(r.length, 10);
}

TEST_F(EngineTest, GoneDeviceAnswersEveryOpWithMinus19) {
    start();
    directory_.set(nullptr);  // not listed
    // Every kind, by address and through a (refused) hold.
    constexpr int n = std::variant_size_v<DeviceRequest::Kind>;
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<DeviceRequest::Kind> kinds = everyKind(std::make_index_sequence<n>());
        for (int k = 0; k < n; ++k) {
            const int id = pass * n + k;
            auto* r = new DeviceRequest(std::move(kinds[k]), replies_.tag(id));
            if (pass == 0) {
                engine_->queueDeviceRequest(kAddress, 0, r);
            } else {
                TransferEngine::HeldDevice none = engine_->holdDevice(kAddress, 5);
                EXPECT_FALSE(none);
                engine_->queueDeviceRequest(std::move(none), r);
            }
            // Answered on this thread before the call returns: no thread per refusal.
            EXPECT_EQ(replies_.count(id), 1u) << id;
        }
    }
    for (int id = 0; id < 2 * n; ++id) {
        Reply r;
        ASSERT_TRUE(replies_.wait(id, &r)) << id;
        EXPECT_EQ(r.status, -19) << id;
    }
    directory_.set(device_.get());
}

// The holder check that builders make once, before they prepare a request:
// the held device takes the request without a second look-up, and only while
// the same connection still holds it.
TEST_F(EngineTest, AHeldDeviceTakesOnlyItsHoldersRequests) {
    start();
    device_->holderConnectionId.store(5);
    EXPECT_FALSE(engine_->holdDevice(kAddress, 0)) << "connection 0 holds nothing";
    EXPECT_FALSE(engine_->holdDevice(kAddress, 6));
    EXPECT_FALSE(engine_->holdDevice(kAddress + 1, 5));

    TransferEngine::HeldDevice held = engine_->holdDevice(kAddress, 5);
    ASSERT_TRUE(held);
    engine_->queueDeviceRequest(std::move(held), bulk(1, 0x81, 5));
    ASSERT_NE(fake_->waitSubmitted(1), nullptr);
    fake_->complete(0, 0, 5);
    Reply r;
    ASSERT_TRUE(replies_.wait(1, &r));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.length, 5);

    // The binding moved on between the check and the hand-over.
    held = engine_->holdDevice(kAddress, 5);
    ASSERT_TRUE(held);
    device_->holderConnectionId.store(6);
    engine_->queueDeviceRequest(std::move(held), bulk(2, 0x81, 5));
    EXPECT_EQ(replies_.count(2), 1u) << "answered before the hand-over returns";
    ASSERT_TRUE(replies_.wait(2, &r));
    EXPECT_EQ(r.status, -19);
    EXPECT_EQ(fake_->submittedCount(), 1u);

    // A closed handle is refused by the check itself.
    device_->handle.close();
    EXPECT_FALSE(engine_->holdDevice(kAddress, 6));
}

// One client's transfers waiting on a device that never answers take no
// more than its share of usbfs memory: past it, its own transfers are
// answered as usbfs answers one it has no memory for, without reaching the
// device, and a completed transfer gives its part back.
TEST_F(EngineTest, TransfersPastTheHoldersUsbfsShareAreAnsweredOutOfMemory) {
    usbfsMemoryBytes_ = 1 << 20;  // alone, a holder may use two thirds
    start();
    device_->holderConnectionId.store(5);
    // 100 KiB: 7 URBs of the small limit, about 104 KiB with usbfs's records;
    // six of them fit in the share.
    constexpr uint32_t kLength = 100 << 10;
    for (int id = 1; id <= 6; ++id)
        engine_->queueDeviceRequest(kAddress, 5, bulk(id, 0x81, kLength));
    ASSERT_NE(fake_->waitSubmitted(42), nullptr);
    engine_->queueDeviceRequest(kAddress, 5, bulk(7, 0x81, kLength));
    Reply r;
    ASSERT_TRUE(replies_.wait(7, &r));
    EXPECT_EQ(r.status, -ENOMEM);
    EXPECT_EQ(r.length, 0);
    EXPECT_EQ(fake_->submittedCount(), 42u);
    // The server's own requests are never refused (what they hold is not
    // free for the others until they complete).
    engine_->queueDeviceRequest(kAddress, 0, bulk(8, 0x81, kLength));
    ASSERT_NE(fake_->waitSubmitted(49), nullptr);

    for (size_t k = 0; k < 7; ++k) fake_->complete(k, 0, 16384);
    for (size_t k = 42; k < 49; ++k) fake_->complete(k, 0, 16384);
    for (int id : {1, 8}) {
        ASSERT_TRUE(replies_.wait(id, &r));
        EXPECT_EQ(r.status, 0);
    }
    engine_->queueDeviceRequest(kAddress, 5, bulk(9, 0x81, kLength));
    EXPECT_NE(fake_->waitSubmitted(56), nullptr) << "the completed transfer's part is free again";
    EXPECT_EQ(replies_.count(9), 0u);
}

// The share rule against a simulated kernel that holds every admitted take
// to its limit, as usbfs does: nothing admitted is ever refused there, a
// client alone or beside small holders keeps an OUT and an IN of 16 MiB in
// flight together, and every newcomer finds room however the others filled
// theirs.
struct ShareStep {
    uint16_t holder;
    // Bytes taken (an admission expected unless refused), or given back
    // (negative); 0: the holder takes all it is let have, at least atLeast.
    int64_t bytes = 0;
    bool refused = false;
    uint64_t atLeast = 0;
    // What a holder that took all it could leaves free for a newcomer.
    uint64_t leaves = 4 << 20;
};

struct ShareCase {
    const char* name;
    std::vector<ShareStep> steps;
};

constexpr uint64_t kShareMiB = 1 << 20;
constexpr uint64_t kShareLimit = 64 * kShareMiB;
// A 16 MiB bulk URB with usbfs's records and scatter list.
constexpr int64_t kBig = 16 * kShareMiB + 512 + 32 * 1024;
constexpr int64_t kMouse = 8 + 512;  // a waiting 8-byte interrupt IN

void PrintTo(const ShareCase& c, std::ostream* os) {
    *os << c.name;
}

// 42 holders of just under the significant amount (L / 64), then a newcomer:
// the free half of the limit is its to take, less a room for one more beside
// 43 holders (E / 44, just under 1 MiB).
ShareCase manySmallHolders() {
    ShareCase c{"many_holders_below_the_significant_amount", {}};
    for (uint16_t h = 1; h <= 42; ++h) {
        c.steps.push_back({h, static_cast<int64_t>(kShareMiB - 4096)});
    }
    c.steps.push_back({43, 0, false, 20 * kShareMiB, 900 << 10});
    return c;
}

class UsbfsShareRule : public ::testing::TestWithParam<ShareCase> {};

TEST_P(UsbfsShareRule, NeverAdmitsWhatTheKernelRefusesAndLeavesEachNewcomerRoom) {
    UsbfsMemoryShares shares;
    shares.setLimit(kShareLimit);
    uint64_t kernelUsed = 0;
    std::map<uint16_t, uint64_t> held;
    auto admit = [&](uint16_t holder, uint64_t bytes) {
        if (!shares.take(holder, bytes)) return false;
        kernelUsed += bytes;
        held[holder] += bytes;
        EXPECT_LE(kernelUsed, kShareLimit) << "the kernel would refuse this one -ENOMEM";
        return true;
    };
    for (size_t i = 0; i < GetParam().steps.size(); ++i) {
        const ShareStep& s = GetParam().steps[i];
        SCOPED_TRACE(::testing::Message() << "step " << i << ", holder " << s.holder);
        if (s.bytes < 0) {
            const auto bytes = static_cast<uint64_t>(-s.bytes);
            shares.give(s.holder, bytes);
            kernelUsed -= bytes;
            held[s.holder] -= bytes;
        } else if (s.bytes > 0) {
            EXPECT_EQ(admit(s.holder, static_cast<uint64_t>(s.bytes)), !s.refused);
        } else {
            uint64_t got = 0;
            for (uint64_t chunk = kShareMiB; chunk >= 4096;) {
                if (admit(s.holder, chunk)) {
                    got += chunk;
                } else {
                    chunk /= 2;
                }
            }
            EXPECT_GE(got, s.atLeast);
            // What is left in the kernel is a newcomer's, not this holder's.
            EXPECT_GE(kShareLimit - kernelUsed, s.leaves);
        }
        EXPECT_EQ(shares.heldBy(s.holder), held[s.holder]);
        EXPECT_EQ(shares.heldByAll(), kernelUsed);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UsbfsShareRule,
    ::testing::Values(ShareCase{"alone", {{1, kBig}, {1, kBig}, {1, 0, false, 8 * kShareMiB}}},
                      ShareCase{
                          "beside_mice",
                          {{2, kMouse}, {3, kMouse}, {4, kMouse}, {1, kBig}, {1, kBig}, {5, kBig}}},
                      // The first takes all it may alone, the second what that leaves it;
                      // a third still finds a few MiB, and a fourth after it.
                      ShareCase{"two_large_holders_then_a_newcomer",
                                {{1, 0, false, 40 * kShareMiB},
                                 {2, 0, false, 6 * kShareMiB},
                                 {3, 0, false, 3 * kShareMiB},
                                 {4, 0, false, 2 * kShareMiB}}},
                      ShareCase{"six_newcomers_in_turn",
                                {{1, 0, false, 40 * kShareMiB},
                                 {2, 0, false, 6 * kShareMiB},
                                 {3, 0, false, 3 * kShareMiB},
                                 {4, 0, false, 2 * kShareMiB},
                                 {5, 0, false, kShareMiB},
                                 {6, 0, false, kShareMiB}}},
                      // Above its share once a second holder came, the first gets nothing
                      // until its own transfers give back; then it gets its share again.
                      ShareCase{"a_holder_above_a_shrunk_share",
                                {{1, 0, false, 40 * kShareMiB},
                                 {2, 4 * static_cast<int64_t>(kShareMiB)},
                                 {1, 4096, true},
                                 {2, 2 * static_cast<int64_t>(kShareMiB)},
                                 {1, -32 * static_cast<int64_t>(kShareMiB)},
                                 {1, 0, false, 8 * kShareMiB},
                                 {2, 0, false, 8 * kShareMiB}}},
                      manySmallHolders()),
    [](const ::testing::TestParamInfo<ShareCase>& info) { return std::string(info.param.name); });

// Workers and reapers of many devices take and give at once, some for the
// same connection: the limit holds at every moment, and once all is given
// back nothing is left counted (a holder alone has its whole share again).
// The takes are shaped so that the limit is what refuses them: beside what
// the server holds, each of two connections' shares (E / 2) fits one take
// (16 MiB, more than the room kept for one more, E / 3) but never two, and
// the free memory fits one take at a time. Only a check and a charge made
// as one step keep two connections' takes from passing the limit together.
TEST(UsbfsMemoryShares, TakesAndGivesAtOnceKeepTheLimitAndLeaveNothingCounted) {
    UsbfsMemoryShares shares;
    shares.setLimit(kShareLimit);
    constexpr uint64_t kServers = 31 * kShareMiB;
    constexpr uint64_t kStanding = kShareMiB;  // significant: both holders count
    constexpr uint64_t kTake = 16 * kShareMiB;
    ASSERT_TRUE(shares.take(0, kServers));
    for (uint16_t h = 1; h <= 2; ++h) ASSERT_TRUE(shares.take(h, kStanding));
    ASSERT_TRUE(shares.take(1, kTake)) << "one take fits";
    ASSERT_FALSE(shares.take(2, kTake)) << "two do not";
    shares.give(1, kTake);
    std::atomic<bool> passed{false};
    std::atomic<int> admitted{0};
    // Takes in flight: the limit lets one at a time.
    std::atomic<int> inFlight{0};
    std::vector<std::thread> threads;
    // Long enough for many meetings of two takes at the moment the total
    // drops; a check and an add made apart are caught in most runs.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            const auto holder = static_cast<uint16_t>(1 + t % 2);
            while (std::chrono::steady_clock::now() < end) {
                if (!shares.take(holder, kTake)) continue;
                admitted.fetch_add(1, std::memory_order_relaxed);
                if (inFlight.fetch_add(1) > 0) passed.store(true);
                // In flight for a moment, as a URB is.
                for (int k = 0; k < 64; ++k) {
                    if (shares.heldByAll() > kShareLimit) passed.store(true);
                }
                inFlight.fetch_sub(1);
                shares.give(holder, kTake);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_FALSE(passed.load()) << "more admitted than the kernel holds";
    EXPECT_GT(admitted.load(), 0);
    for (uint16_t h = 1; h <= 2; ++h) shares.give(h, kStanding);
    shares.give(0, kServers);
    EXPECT_EQ(shares.heldByAll(), 0u);
    for (uint16_t h = 1; h <= 2; ++h) EXPECT_EQ(shares.heldBy(h), 0u);
    EXPECT_TRUE(shares.take(9, 40 * kShareMiB));
}

TEST(UsbfsMemoryShares, TheServersOwnAndAnUnknownLimitAreNeverRefused) {
    UsbfsMemoryShares shares;
    shares.setLimit(kShareLimit);
    EXPECT_TRUE(shares.take(0, kShareLimit));
    // What the server holds is not free for clients.
    EXPECT_FALSE(shares.take(1, kShareMiB));
    shares.give(0, kShareLimit);
    EXPECT_TRUE(shares.take(1, kShareMiB));
    UsbfsMemoryShares unlimited;
    unlimited.setLimit(0);
    EXPECT_TRUE(unlimited.take(2, 4 * kShareLimit));
}

TEST_F(EngineTest, ClosedHandleSendsTransfersToTheCancelThread) {
    start();
    device_->handle.close();
    engine_->queueDeviceRequest(kAddress, 0, bulk(1, 0x81, 100));
    UsbSetup get{0x80, 6, 0x0100, 0, 18};
    engine_->queueDeviceRequest(kAddress, 0, control(2, get));
    Reply r;
    for (int id = 1; id <= 2; ++id) {
        ASSERT_TRUE(replies_.wait(id, &r));
        EXPECT_EQ(r.status, -19);
        EXPECT_EQ(r.length, 0);
    }
}

TEST_F(EngineTest, StuckDispatcherItemDoesNotHoldBackOthers) {
    testing::LogCapture log;
    start();
    fake_->scriptSubmitResults({0, -12});
    engine_->queueDeviceRequest(kAddress, 0,
                                bulk(1, 0x81, 20000));  // URB 0 in flight, URB 1 refused
    ASSERT_NE(fake_->waitSubmitted(1), nullptr);
    engine_->queueDeviceRequest(kAddress, 0, control(2, UsbSetup{0x01, 11, 0, 1, 0}));  // by ioctl
    Reply r;
    ASSERT_TRUE(replies_.wait(2, &r));
    ASSERT_TRUE(testing::waitFor(
        [&] { return log.count("Error, the USB device at address 112 is non responsive!") > 0; }));
    engine_->queueDeviceRequest(kAddress, 0, control(3, UsbSetup{0x01, 11, 0, 2, 0}));
    ASSERT_TRUE(replies_.wait(3, &r));
    EXPECT_EQ(replies_.count(1), 0u);
    fake_->complete(0, 0, 16384);
    ASSERT_TRUE(replies_.wait(1, &r));
    EXPECT_EQ(r.status, -12);
    EXPECT_EQ(r.length, 16384);
    EXPECT_EQ(log.count("is non responsive!"), 1u);
}

TEST_F(EngineTest, WorkerOperations) {
    start();
    ops_.result = -1;
    engine_->queueDeviceRequest(kAddress, 0,
                                new DeviceRequest(FullEndpointResetRequest{0x81}, replies_.tag(1)));
    // Low 8 bits only.
    engine_->queueDeviceRequest(kAddress, 0,
                                new DeviceRequest(ClearHaltRequest{0x102}, replies_.tag(2)));
    Reply r;
    ASSERT_TRUE(replies_.wait(1, &r));
    EXPECT_EQ(r.status, 0) << "a full endpoint reset answers 0 whatever its steps returned";
    ASSERT_TRUE(replies_.wait(2, &r));
    EXPECT_EQ(r.status, -1);

    ops_.result = 0;
    auto* restore = new DeviceRequest(ResetAndRestoreRequest{2, 3, {0, 2, 1}}, replies_.tag(3));
    fake_->scriptResults("setInterface", {0, -EINVAL});
    engine_->queueDeviceRequest(kAddress, 0, restore);
    ASSERT_TRUE(replies_.wait(3, &r));
    EXPECT_EQ(r.status, -EINVAL);
    EXPECT_EQ(fake_->calls(), (std::vector<std::string>{"setInterface 0 0", "setInterface 1 2"}));

    AllocStreamsRequest alloc;
    alloc.streamCount = 4;
    alloc.endpointCount = 2;
    alloc.endpoints.reset(new uint8_t[2]{0x81, 0x02});
    auto* streams = new DeviceRequest(std::move(alloc), replies_.tag(4));
    fake_->scriptResults("allocStreams", {4});
    engine_->queueDeviceRequest(kAddress, 0, streams);
    ASSERT_TRUE(replies_.wait(4, &r));
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(fake_->calls().back(), "allocStreams 4 2");
    EXPECT_NE(device_->lastRequestTimeNs.load(), 0);
    EXPECT_EQ(ops_.calls()[0], "resetEndpoint 129");
}

// A transfer that finds the device idle is submitted on the thread that hands
// it over; one that finds the worker busy, or an earlier transfer still being
// submitted, waits its turn: submissions keep the order of the requests.
TEST_F(EngineTest, TransfersKeepTheirOrderInlineOrThroughTheWorker) {
    start();
    Mutex mu;
    std::vector<std::thread::id> submitters;
    fake_->setAutoComplete([&](usbdevfs_urb*) {
        MutexLock l(&mu);
        submitters.push_back(std::this_thread::get_id());
        return false;
    });
    auto submitter = [&](size_t k) {
        MutexLock l(&mu);
        return submitters.at(k);
    };
    const std::thread::id self = std::this_thread::get_id();
    std::vector<const void*> data;  // OUT data of each bulk request, in order
    auto queueBulk = [&](int id) {
        DeviceRequest* r = bulk(id, 0x02, 512);
        data.push_back(r->as<BulkIntTransferRequest>().outData);
        engine_->queueDeviceRequest(kAddress, 0, r);
    };

    // Idle: submitted before the hand-over returns.
    queueBulk(1);
    EXPECT_EQ(fake_->submittedCount(), 1u);
    EXPECT_EQ(submitter(0), self);

    // Busy with a reset: the transfers after it queue and nothing overtakes.
    ops_.holdResets();
    auto* reset = new DeviceRequest(ResetDeviceRequest{}, replies_.tag(2));
    engine_->queueDeviceRequest(kAddress, 0, reset);
    ASSERT_TRUE(ops_.waitResetHeld());
    queueBulk(3);
    static uint8_t descriptor[18];
    engine_->queueDeviceRequest(kAddress, 0,
                                control(4, UsbSetup{0x80, 6, 0x0100, 0, 18}, descriptor));
    EXPECT_EQ(fake_->submittedCount(), 1u) << "submitted past the reset";
    ops_.releaseResets();
    ASSERT_NE(fake_->waitSubmitted(3), nullptr);
    EXPECT_EQ(fake_->waitSubmitted(2)->buffer, data[1]);
    EXPECT_EQ(fake_->waitSubmitted(3)->type, USBDEVFS_URB_TYPE_CONTROL);
    EXPECT_NE(submitter(1), self);
    EXPECT_NE(submitter(2), self);

    // An inline submission under way: the next request waits for it.
    ASSERT_TRUE(testing::waitFor([&] { return device_->requestQueue.idle(); }));
    fake_->holdNextSubmission();
    std::thread handler([&] { queueBulk(5); });
    const std::thread::id handlerId = handler.get_id();
    ASSERT_TRUE(fake_->waitSubmissionHeld());
    DeviceRequest* next = bulk(6, 0x02, 512);
    const void* nextData = next->as<BulkIntTransferRequest>().outData;
    engine_->queueDeviceRequest(kAddress, 0, next);
    // Taken by the worker, which must now wait for the submission under way.
    ASSERT_TRUE(testing::waitFor([&] { return device_->requestQueue.count() == 0; }));
    fake_->releaseSubmission();
    handler.join();
    ASSERT_NE(fake_->waitSubmitted(5), nullptr);
    EXPECT_EQ(fake_->waitSubmitted(4)->buffer, data[2]);
    EXPECT_EQ(fake_->waitSubmitted(5)->buffer, nextData);
    EXPECT_EQ(submitter(3), handlerId);

    fake_->completeBurst(0, 5, 0, 0);
    Reply r;
    for (int id : {1, 2, 3, 4, 5, 6}) {
        ASSERT_TRUE(replies_.wait(id, &r)) << id;
        EXPECT_EQ(r.status, 0) << id;
    }
    EXPECT_EQ(replies_.total(), 6u);
}

// The device goes while a transfer is being submitted on a handler's thread:
// the stop waits for that submission, and every request is answered once.
TEST_F(EngineTest, UnmanageWhileAnInlineSubmissionRuns) {
    start();
    fake_->holdNextSubmission();
    std::thread handler([&] { engine_->queueDeviceRequest(kAddress, 0, bulk(1, 0x81, 512)); });
    ASSERT_TRUE(fake_->waitSubmissionHeld());
    std::thread manager([&] { unmanage(); });
    engine_->queueDeviceRequest(kAddress, 0, bulk(2, 0x81, 512));
    fake_->releaseSubmission();
    handler.join();
    manager.join();
    Reply r;
    for (int id : {1, 2}) ASSERT_TRUE(replies_.wait(id, &r)) << id;
    EXPECT_EQ(replies_.total(), 2u);
    device_.reset();  // the state goes at once, as the device list frees it
}

// A thread the system refuses is logged and what it would have carried out
// is answered, not lost (and the process goes on).
TEST_F(EngineTest, FailedThreadStartIsAnsweredAndLogged) {
    struct Case {
        const char* thread;  // in the log line; NULL: the caller logs it
        int failStart;
        int32_t bulkStatus;   // a bulk IN of one URB, completed by the device
        int32_t ioctlStatus;  // SET_INTERFACE, carried out by ioctl
        int32_t resetStatus;  // a device reset, on the worker
    };
    const Case cases[] = {
        {nullptr, 1, 0, 0, 0},
        {"deviceWorkerThread", 2, -19, -19, -19},
        {"urbReaperThread", 3, -19, 0, 0},
        {"completionDispatchThread", 4, 0, -19, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failStart);
        const int id = 10 * c.failStart;
        testing::LogCapture log;
        fake_ = std::make_shared<FakeDevice>();
        fake_->setAutoComplete([](usbdevfs_urb* u) {
            u->status = 0;
            u->actual_length = 5;
            return true;
        });
        unmanaged_ = false;
        start(3, 20, c.failStart);
        engine_->queueDeviceRequest(kAddress, 0, bulk(id + 1, 0x81, 5));
        engine_->queueDeviceRequest(kAddress, 0, control(id + 2, UsbSetup{0x01, 11, 1, 0, 0}));
        auto* reset = new DeviceRequest(ResetDeviceRequest{}, replies_.tag(id + 3));
        engine_->queueDeviceRequest(kAddress, 0, reset);
        Reply r;
        ASSERT_TRUE(replies_.wait(id + 1, &r));
        EXPECT_EQ(r.status, c.bulkStatus);
        ASSERT_TRUE(replies_.wait(id + 2, &r));
        EXPECT_EQ(r.status, c.ioctlStatus);
        ASSERT_TRUE(replies_.wait(id + 3, &r));
        EXPECT_EQ(r.status, c.resetStatus);
        if (c.thread != nullptr) {
            EXPECT_EQ(log.count(std::string("Failed to create ") + c.thread +
                                " due to error 11 (Resource temporarily unavailable)"),
                      1u);
        } else {
            EXPECT_EQ(log.count("Failed to create"), 0u);
        }
        unmanage();
        for (int k = 1; k <= 3; ++k) EXPECT_EQ(replies_.count(id + k), 1u) << k;
        device_.reset();
        engine_.reset();
    }
}

TEST_F(EngineTest, UnmanageAnswersEveryPendingTransferOnce) {
    start();
    engine_->queueDeviceRequest(kAddress, 0, bulk(1, 0x81, 40000));
    engine_->queueDeviceRequest(kAddress, 0, control(2, UsbSetup{0x80, 6, 0x0100, 0, 18}));
    ASSERT_NE(fake_->waitSubmitted(4), nullptr);
    EXPECT_EQ(unmanage(true), 0u);
    Reply r;
    ASSERT_TRUE(replies_.wait(1, &r));
    EXPECT_EQ(r.status, -ENOENT);
    ASSERT_TRUE(replies_.wait(2, &r));
    // Requests behind the stop are refused and answered -19 as well.
    engine_->queueDeviceRequest(kAddress, 0, bulk(3, 0x81, 10));
    ASSERT_TRUE(replies_.wait(3, &r));
    EXPECT_EQ(r.status, -19);
    EXPECT_EQ(replies_.total(), 3u);
}

TEST_F(EngineTest, UnmanageWithUrbsTheKernelNeverGivesBack) {
    start();
    fake_->ignoreDiscards();
    fake_->scriptSubmitResults({0, -12});
    engine_->queueDeviceRequest(kAddress, 0, bulk(1, 0x81, 20000));  // stuck in the dispatcher
    engine_->queueDeviceRequest(kAddress, 0, bulk(2, 0x82, 40000));  // three URBs in flight
    engine_->queueDeviceRequest(kAddress, 0, control(3, UsbSetup{0x80, 6, 0x0100, 0, 18}));
    ASSERT_NE(fake_->waitSubmitted(5), nullptr);
    EXPECT_EQ(unmanage(), 5u);
    Reply r;
    for (int id = 1; id <= 3; ++id) {
        ASSERT_TRUE(replies_.wait(id, &r));
        EXPECT_EQ(r.status, -19);
        EXPECT_EQ(replies_.count(id), 1u);
    }
}

TEST_F(EngineTest, UnplugEndsTheReaperAfterTheLastUrb) {
    start();
    engine_->queueDeviceRequest(kAddress, 0, bulk(1, 0x81, 40000));
    ASSERT_NE(fake_->waitSubmitted(3), nullptr);
    fake_->unplug();
    Reply r;
    ASSERT_TRUE(replies_.wait(1, &r));
    EXPECT_EQ(r.status, -ESHUTDOWN);
    device_->reaperThread.join();  // ended on its own: ENODEV from the reap
    EXPECT_EQ(unmanage(), 0u);
}

// The close of a hand-back kills whatever is in flight; the kernel never
// gives those URBs back, so each transfer is answered here, once.
TEST_F(EngineTest, HandBackAnswersTransfersTheCloseKilledOnce) {
    start();
    // 1: bulk IN, URB 0 reaped before the hand-back; 2: control; 3: bulk
    // OUT whose third submission is refused, so that it waits in the
    // dispatcher for its two URBs.
    fake_->scriptSubmitResults({0, 0, 0, 0, 0, 0, -12});
    engine_->queueDeviceRequest(kAddress, 0, bulk(1, 0x81, 40000));
    engine_->queueDeviceRequest(kAddress, 0, control(2, UsbSetup{0x80, 6, 0x0100, 0, 18}));
    engine_->queueDeviceRequest(kAddress, 0, bulk(3, 0x02, 40000));
    ASSERT_NE(fake_->waitSubmitted(6), nullptr);
    fake_->complete(0, 0, 16384);
    waitInflight(5);
    EXPECT_EQ(replies_.total(), 0u);

    auto next = std::make_shared<FakeDevice>();
    EXPECT_EQ(handBack(next), 5u);
    EXPECT_EQ(engine_->countInflightUrbs(*device_), 0u);
    Reply r;
    for (int id = 1; id <= 3; ++id) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(replies_.wait(id, &r));
        EXPECT_EQ(r.status, -19);
        EXPECT_EQ(r.length, 0);
    }

    // The reopened handle carries transfers as before.
    engine_->queueDeviceRequest(kAddress, 0, bulk(4, 0x81, 100));
    ASSERT_NE(next->waitSubmitted(1), nullptr);
    next->complete(0, 0, 100);
    ASSERT_TRUE(replies_.wait(4, &r));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.length, 100);

    EXPECT_EQ(unmanage(), 0u);
    for (int id = 1; id <= 4; ++id) EXPECT_EQ(replies_.count(id), 1u) << id;
    EXPECT_EQ(next->callsAfterClose(), 0);
}

TEST_F(EngineTest, HandBackRetiresBuffersMappedFromTheClosedHandle) {
    start();
    device_->zeroCopyAllowed.store(true);
    ZeroCopyBuffers& zc = engine_->zeroCopy();
    TransferBuffer held = zc.allocTransferBuffer(kAddress, 0x81, 4096, 0);
    ASSERT_TRUE(held);
    ASSERT_TRUE(zc.allocTransferBuffer(kAddress, 0x82, 4096, 0));

    auto next = std::make_shared<FakeDevice>();
    handBack(next);
    // Not reused: the free one went before the close, and a buffer for the
    // same endpoint is mapped from the new handle.
    EXPECT_EQ(unmapped_, (std::vector<Unmapped>{{4096, false}}));
    TransferBuffer fresh = zc.allocTransferBuffer(kAddress, 0x82, 4096, 0);
    ASSERT_TRUE(fresh);
    auto calls = next->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "mapBuffer 4096"), 1);
    // The old free one went with the close; the held one goes once let go,
    // and the new one stays.
    EXPECT_EQ(zc.mappedCount(), 2u);
    held.reset();
    EXPECT_EQ(zc.mappedCount(), 1u);
    fresh.reset();
}

// A mapping keeps the usbfs file open past the close of its descriptor, and
// with it the URBs in flight and the interface claims. While a reply built in
// one is still queued, the close ends those itself before the descriptor
// closes; the free buffers go before it, the held one as soon as it is let go.
TEST_F(EngineTest, ClosingWhileAMappingIsHeldEndsWhatTheFileHolds) {
    struct Case {
        const char* name;
        bool handBack;
        bool held;
        int32_t status;  // of the transfers in flight at the close
    };
    const Case cases[] = {
        {"hand-back, a reply queued", true, true, -ENOENT},
        {"unmanage, a reply queued", false, true, -ENOENT},
        // The close kills them itself: answered -19 by the hand-back.
        {"hand-back, nothing held", true, false, -19},
    };
    int id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_ = std::make_shared<FakeDevice>();
        unmanaged_ = false;
        unmapped_.clear();
        start();
        device_->zeroCopyAllowed.store(true);
        ZeroCopyBuffers& zc = engine_->zeroCopy();
        (void)zc.allocTransferBuffer(kAddress, 0x82, 4096, 0);
        uint8_t* queued =
            c.held ? zc.allocTransferBuffer(kAddress, 0x81, 8192, 0).keepInUse() : nullptr;
        // One URB on endpoint 0, which no interface release ends, one bulk.
        const int first = id + 1;
        engine_->queueDeviceRequest(kAddress, 0, control(++id, UsbSetup{0x80, 6, 0x0100, 0, 18}));
        engine_->queueDeviceRequest(kAddress, 0, bulk(++id, 0x81, 100));
        ASSERT_NE(fake_->waitSubmitted(2), nullptr);

        std::shared_ptr<FakeDevice> closed = fake_;
        auto next = std::make_shared<FakeDevice>();
        if (c.handBack) {
            handBack(next);
        } else {
            unmanage();
        }
        ASSERT_TRUE(closed->closed());
        EXPECT_EQ(closed->callsAfterClose(), 0);
        auto calls = closed->calls();
        const auto releases = std::count_if(calls.begin(), calls.end(), [](const std::string& x) {
            return x.starts_with("releaseInterface");
        });
        EXPECT_EQ(releases, c.held ? 64 : 0);
        if (c.handBack) {
            EXPECT_EQ(closed->discarded().size(), c.held ? 2u : 0u);
        }
        for (int k = first; k <= id; ++k) {
            Reply r;
            ASSERT_TRUE(replies_.wait(k, &r)) << k;
            EXPECT_EQ(r.status, c.status) << k;
            EXPECT_EQ(replies_.count(k), 1u) << k;
        }
        EXPECT_EQ(unmapped_, (std::vector<Unmapped>{{4096, false}}));
        if (c.held) {
            EXPECT_EQ(zc.mappedCount(), 1u);
            zc.releaseAt(queued);
            EXPECT_EQ(zc.mappedCount(), 0u) << "unmapped on release, no reaper pass needed";
            EXPECT_EQ(unmapped_.back(), (Unmapped{8192, true}));
        }
        if (c.handBack) {
            unmanage();
            EXPECT_EQ(next->callsAfterClose(), 0);
        }
        device_.reset();
        engine_.reset();
    }
}

// A reaper that ends on its own leaves nobody to reap what would be submitted
// after it: later transfers are answered -19 at once instead of waiting for
// the unmanage, which answers what the reaper left in flight.
TEST_F(EngineTest, TransfersAfterTheReaperEndedOnItsOwnAreAnswered) {
    struct Case {
        const char* name;
        const char* logLine;  // NULL: ends without one
        int32_t firstStatus;  // of the transfer in flight when it ended
    };
    const Case cases[] = {
        {"reap error", "Error 14 reaping device URB , Bad address", -19},
        {"unplugged", nullptr, -ESHUTDOWN},
        {"poll interrupted", nullptr, -19},
        {"handle closed, then reopened", nullptr, -19},
    };
    int id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::LogCapture log;
        fake_ = std::make_shared<FakeDevice>();
        unmanaged_ = false;
        start();
        const int first = ++id;
        engine_->queueDeviceRequest(kAddress, 0, bulk(first, 0x81, 100));
        ASSERT_NE(fake_->waitSubmitted(1), nullptr);
        auto next = std::make_shared<FakeDevice>();
        const std::string name = c.name;
        if (name == "reap error") {
            fake_->scriptResults("reapUrbNdelay", {-EFAULT});
            fake_->complete(0, 0, 100);
        } else if (name == "unplugged") {
            fake_->unplug();
        } else if (name == "poll interrupted") {
            fake_->scriptResults("pollOut", {-EINTR});
        } else {
            device_->handle.close();
        }
        ASSERT_TRUE(testing::waitFor([&] { return !device_->reaperRunning.load(); }));
        if (name.starts_with("handle closed")) device_->handle.reopen(next->open());

        const int later = ++id;
        engine_->queueDeviceRequest(kAddress, 0, bulk(later, 0x81, 100));
        Reply r;
        ASSERT_TRUE(replies_.wait(later, &r));
        EXPECT_EQ(r.status, -19);
        EXPECT_EQ(r.length, 0);
        EXPECT_EQ(fake_->submittedCount() + next->submittedCount(), 1u);

        unmanage();
        ASSERT_TRUE(replies_.wait(first, &r));
        EXPECT_EQ(r.status, c.firstStatus);
        for (int k : {first, later}) EXPECT_EQ(replies_.count(k), 1u) << k;
        EXPECT_EQ(log.count("reaping device URB"), c.logLine != nullptr ? 1u : 0u);
        if (c.logLine != nullptr) {
            EXPECT_EQ(log.count(c.logLine), 1u);
        }
        EXPECT_EQ(log.count("polling USB device"), 0u);
        device_.reset();
        engine_.reset();
    }
}

}  // namespace
}  // namespace kestrun
