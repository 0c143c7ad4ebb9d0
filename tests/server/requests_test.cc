// The transfer and device-operation request handlers: their codecs with the
// size refusals, the holder check, and replies built through the engine on a
// scripted device.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/little_endian.h"
#include "core/mutex.h"
#include "core/thread_group.h"
#include "devices/device_table.h"
#include "devices/hub_ports.h"
#include "net/detached_threads.h"
#include "server/device_requests.h"
#include "server/request_codec.h"
#include "server/transfer_requests.h"
#include "tests/support/one_device_directory.h"
#include "tests/support/wait.h"
#include "tests/transfer/fake_usbfs.h"
#include "transfer/transfer_engine.h"

namespace kestrun {
namespace {

using test::FakeDevice;

constexpr uint32_t kAddress = 112;
constexpr uint16_t kHolder = 5;
constexpr uint16_t kOther = 6;

std::vector<uint8_t> le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Workers held until letGo is set (under mu, changed signalled). Going, it
// lets them go and waits for the control pool to be idle.
struct HeldWorkers {
    Mutex& mu;
    CondVar& changed;
    bool& letGo;
    ThreadGroup& pool;
    void release() {
        MutexLock l(&mu);
        letGo = true;
        changed.signalAll();
    }
    ~HeldWorkers() {
        release();
        EXPECT_TRUE(pool.waitIdle(std::chrono::seconds(30)));
    }
};

// Control request: endpoint, flags, setup, then data.
std::vector<uint8_t> control(uint8_t rt, uint16_t wLength, size_t dataBytes, uint32_t flags = 0) {
    std::vector<uint8_t> p = cat({le32(0x80), le32(flags)});
    std::vector<uint8_t> setup = {
        rt, 6, 0, 1, 0, 0, static_cast<uint8_t>(wLength), static_cast<uint8_t>(wLength >> 8)};
    p.insert(p.end(), setup.begin(), setup.end());
    p.resize(p.size() + dataBytes, 0xab);
    return p;
}

std::vector<uint8_t> bulk(uint32_t endpoint, uint32_t length, size_t dataBytes,
                          uint32_t typeWord = 3) {
    std::vector<uint8_t> p = cat({le32(endpoint), {0}, le32(typeWord), le32(length)});
    p.resize(p.size() + dataBytes, 0xcd);
    return p;
}

// Isochronous request: endpoint, data length, packet count, the packets'
// descriptors {length, 0, 0}, then dataBytes of OUT data.
std::vector<uint8_t> iso(uint32_t endpoint, const std::vector<uint32_t>& lengths,
                         uint32_t dataLength, size_t dataBytes = 0, uint32_t count = 0xffffffff) {
    std::vector<uint8_t> p = cat({le32(endpoint),
                                  {0},
                                  le32(dataLength),
                                  le32(0),
                                  le32(count == 0xffffffff ? lengths.size() : count)});
    for (uint32_t l : lengths) {
        std::vector<uint8_t> d = cat({le32(l), le32(0), le32(0)});
        p.insert(p.end(), d.begin(), d.end());
    }
    for (size_t i = 0; i < dataBytes; ++i) p.push_back(static_cast<uint8_t>(i));
    return p;
}

struct CodecCase {
    const char* name;
    uint8_t type;
    std::vector<uint8_t> payload;
    int rc;
};

int parse(uint8_t type, const std::vector<uint8_t>& p) {
    uint32_t n = static_cast<uint32_t>(p.size());
    switch (type) {
        case 13: {
            ControlTransferFields f;
            return parseControlTransfer(p.data(), n, &f);
        }
        case 59: {
            SyncControlFields f;
            return parseSyncControlTransfer(p.data(), n, &f);
        }
        case 18: {
            BulkTransferFields f;
            return parseBulkTransfer(p.data(), n, &f);
        }
        case 36: {
            IsoTransferFields f;
            return parseIsoTransfer(p.data(), n, &f);
        }
        case 70: {
            StreamsFields f;
            return parseStreams(p.data(), n, &f);
        }
        case 26: {
            uint32_t ep;
            return parseEndpointWord(p.data(), n, &ep);
        }
        case 51: {
            ResetAndRestoreFields f;
            return parseResetAndRestore(p.data(), n, &f);
        }
    }
    return 1;
}

TEST(RequestCodecTest, SizesAreCheckedIn64Bits) {
    const CodecCase cases[] = {
        {"control IN, setup only", 13, control(0x80, 255, 0), 0},
        {"control short of the setup", 13, std::vector<uint8_t>(15), -22},
        {"control OUT with all its data", 13, control(0x00, 10, 10), 0},
        {"control OUT one byte short", 13, control(0x00, 10, 9), -22},
        {"sync IN", 59, {0x80, 6, 0, 1, 0, 0, 18, 0}, 0},
        {"sync short", 59, {0x80, 6, 0, 1, 0, 0, 18}, -22},
        {"sync OUT short", 59, {0x00, 9, 0, 0, 0, 0, 4, 0, 1, 2, 3}, -22},
        {"bulk IN 16 MiB", 18, bulk(0x81, 16 << 20, 0), 0},
        {"bulk IN reply fills a frame", 18, bulk(0x81, 52428800 - 33 - 4, 0), 0},
        {"bulk IN reply one byte over a frame", 18, bulk(0x81, 52428800 - 33 - 3, 0), -22},
        {"bulk IN 4 GiB - 1", 18, bulk(0x81, 0xffffffff, 0), -22},
        {"bulk OUT length wraps 32 bits", 18, bulk(0x02, 0xfffffff4, 0), -22},
        {"bulk OUT all data", 18, bulk(0x02, 100, 100), 0},
        {"bulk OUT short", 18, bulk(0x02, 100, 99), -22},
        {"bulk header short", 18, std::vector<uint8_t>(12), -22},
        {"iso IN 3 x 192", 36, iso(0x83, {192, 192, 192}, 576), 0},
        {"iso IN lengths below the data length", 36, iso(0x83, {192, 100}, 576), 0},
        {"iso IN lengths over the data length", 36, iso(0x83, {192, 192, 193}, 576), -22},
        {"iso lengths wrap 32 bits", 36, iso(0x83, {0x80000000, 0x80000000, 1000}, 1000), -22},
        {"iso 65,535 packets", 36, iso(0x83, std::vector<uint32_t>(65535, 0), 0), 0},
        {"iso 70,000 packets", 36, iso(0x83, std::vector<uint32_t>(70000, 0), 0), -22},
        {"iso count past the descriptors", 36, iso(0x83, {192, 192}, 576, 0, 3), -22},
        {"iso header short", 36, std::vector<uint8_t>(16), -22},
        {"iso OUT with all its data", 36, iso(0x03, {100, 100}, 200, 200), 0},
        {"iso OUT one byte short", 36, iso(0x03, {100, 100}, 200, 199), -22},
        {"iso IN reply fills a frame", 36, iso(0x83, {}, 52428800 - 33 - 12), 0},
        {"iso IN reply one byte over a frame", 36, iso(0x83, {}, 52428800 - 33 - 11), -22},
        {"streams with endpoints", 70, cat({le32(4), le32(2), {0x81, 0x02}}), 0},
        {"streams count past the payload", 70, cat({le32(4), le32(3), {0x81, 0x02}}), -22},
        {"streams count wraps 32 bits", 70, cat({le32(4), le32(0xfffffffc), {0x81}}), -22},
        {"endpoint word", 26, le32(0x81), 0},
        {"endpoint word short", 26, {0x81, 0, 0}, -22},
        {"restore 20 interfaces reads 16", 51, std::vector<uint8_t>(18, 0), 0},
        {"restore 3 interfaces, 2 given", 51, {1, 3, 0, 0}, -22},
        {"restore header short", 51, {1}, -22},
    };
    for (const CodecCase& c : cases) {
        std::vector<uint8_t> p = c.payload;
        if (c.type == 51 && p.size() == 18) p[1] = 20;
        EXPECT_EQ(parse(c.type, p), c.rc) << c.name;
    }
}

// Replies caught instead of sent, kept until the test releases them; a
// Caught is a view of one.
struct Caught {
    uint16_t connectionId;
    MessageHeader* reply;
};
struct Held {
    uint16_t connectionId;
    MessagePtr reply;
};
Mutex gCaughtMu;
CondVar gCaughtCv{&gCaughtMu};
std::vector<Held> gCaught GUARDED_BY(gCaughtMu);

void catchReply(uint16_t connectionId, MessagePtr reply) {
    MutexLock l(&gCaughtMu);
    gCaught.push_back({connectionId, std::move(reply)});
    gCaughtCv.signalAll();
}

// Request messages released through this hook are counted.
class CountingReleaser final : public MessageReleaser {
  public:
    void releaseMessage(MessageHeader* m) override {
        ++count;
        freeMessage(m);
    }
    std::atomic<int> count{0};
};

class NoOperations final : public DeviceOperations {
  public:
    int32_t clearHaltOp(DeviceTransferState&, uint8_t) override { return 0; }
    int32_t clearHalt(DeviceTransferState&, uint32_t) override { return 0; }
    int32_t resetEndpoint(DeviceTransferState&, uint8_t) override { return 0; }
    int32_t resetDevice(DeviceTransferState&) override { return 0; }
    int32_t syncSetConfig(DeviceTransferState&, int32_t) override { return 0; }
};

class RequestsTest : public ::testing::Test {
  protected:
    // Zero copy is off unless a test's fixture switches it on.
    virtual ZeroCopySettings zeroCopySettings() { return {}; }
    void SetUp() override {
        TransferSettings s;
        s.reaperPollMs = 20;
        s.zeroCopy = zeroCopySettings();
        // As the server does: the engine is built first, its settings come
        // before its threads.
        engine_.configure(s);
        ASSERT_EQ(engine_.startCancelPendingThread(), 0);
        requests_.registerHandlers(table_);
        deviceRequests_.registerHandlers(table_);
        manageNewRecord();
    }
    // A record for fake_ at kAddress, held by kHolder, as a bind leaves it;
    // the one before it unmanaged already.
    void manageNewRecord() {
        device_ = std::make_unique<DeviceTransferState>(kAddress, fake_->open(), "/sys/x/1-1.2",
                                                        &openings_);
        directory_.set(device_.get());
        engine_.startDeviceWorker(*device_);
        engine_.startUrbReaper(*device_);
        engine_.startCompletionDispatcher(*device_);
        device_->holderConnectionId.store(kHolder);
    }
    void TearDown() override {
        // A synchronous control's thread ends after its reply is out.
        EXPECT_TRUE(detached_.waitIdle(std::chrono::seconds(30)));
        {
            // Mapped replies go back to the engine's buffers, while it exists.
            MutexLock l(&gCaughtMu);
            gCaught.clear();
        }
        if (!directory_.empty()) unmanage();
        device_.reset();
        engine_.stopTransferThreads();
    }

    // The engine's part of unmanaging the device.
    void unmanage() {
        engine_.discardInflightUrbs(*device_, "device removed");
        engine_.stopUrbReaper(*device_);
        engine_.stopCompletionDispatcher(*device_);
        device_->handle.close();
        engine_.stopDeviceWorker(*device_);
        engine_.releaseDeviceTransfers(*device_);
        directory_.set(nullptr);
    }

    // Sends the request from a connection; returns its one reply. The request
    // is released through releases_; its payload's place is kept.
    Caught request(uint16_t connectionId, uint8_t type, const std::vector<uint8_t>& payload,
                   uint32_t address = kAddress) {
        return reply(send(connectionId, type, payload, address));
    }
    // The request alone; its tag (context0) names its reply.
    uint32_t send(uint16_t connectionId, uint8_t type, const std::vector<uint8_t>& payload,
                  uint32_t address = kAddress) {
        MessageHeader* m = allocMessage(type, static_cast<uint32_t>(payload.size()));
        m->deviceAddress.set(address);
        m->context0.set(++tag_);
        if (!payload.empty()) memcpy(messagePayload(m), payload.data(), payload.size());
        payloadBegin_ = reinterpret_cast<uintptr_t>(messagePayload(m));
        payloadEnd_ = payloadBegin_ + payload.size();
        MessagePtr owned(m, &releases_);
        table_[type].run(connectionId, owned);
        owned.reset();
        return tag_;
    }
    // The reply to the request with the tag, within 30 s.
    static Caught reply(uint32_t tag) {
        MutexLock l(&gCaughtMu);
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            for (const Held& c : gCaught) {
                if (c.reply->context0.get() == tag) return {c.connectionId, c.reply.get()};
            }
            if (std::chrono::steady_clock::now() > until) return {0, nullptr};
            gCaughtCv.waitFor(&gCaughtMu, std::chrono::milliseconds(100));
        }
    }
    static size_t repliesTo(uint32_t tag) {
        MutexLock l(&gCaughtMu);
        return static_cast<size_t>(
            std::count_if(gCaught.begin(), gCaught.end(),
                          [&](const Held& c) { return c.reply->context0.get() == tag; }));
    }
    static int32_t statusAt(const MessageHeader* m, size_t offset) {
        return static_cast<int32_t>(getLe32(messagePayload(m) + offset));
    }

    std::shared_ptr<FakeDevice> fake_ = std::make_shared<FakeDevice>();
    testing::OneDeviceDirectory directory_;
    NoOperations ops_;
    TransferEngine engine_{&directory_, &ops_, TransferSettings{}};
    // Before the requests, which run their synchronous controls in its pool.
    DetachedThreads detached_;
    // No hub here: a port power request finds no companion.
    DeviceTable noDevices_;
    HubPorts hubPorts_{noDevices_, kernelUsbfsOps()};
    TransferRequests requests_{engine_, nullptr, detached_.controlTransfers(), hubPorts_,
                               catchReply};
    DeviceRequests deviceRequests_{engine_, nullptr, catchReply};
    DispatchTable table_{};
    // The device table's numbering of handle openings.
    HandleOpenings openings_;
    std::unique_ptr<DeviceTransferState> device_;
    uint32_t tag_ = 0;
    CountingReleaser releases_;
    uintptr_t payloadBegin_ = 0;
    uintptr_t payloadEnd_ = 0;
};

struct RefusalCase {
    const char* name;
    uint16_t connection;
    uint8_t type;
    std::vector<uint8_t> payload;
    uint8_t replyType;
    uint32_t replyLength;
    size_t statusOffset;
    int32_t status;
};

TEST_F(RequestsTest, RefusedRequestsNeverReachTheDevice) {
    const RefusalCase cases[] = {
        {"13 from another client", kOther, 13, control(0x80, 18, 0), 14, 16, 8, -19},
        {"59 from another client", kOther, 59, {0x80, 6, 0, 1, 0, 0, 18, 0}, 60, 4, 0, -19},
        {"18 from another client", kOther, 18, bulk(0x81, 512, 0), 19, 4, 0, -19},
        {"74 from another client", kOther, 74, bulk(0x81, 64, 0, 0x101), 19, 4, 0, -19},
        {"70 from another client", kOther, 70, cat({le32(4), le32(1), {0x81}}), 71, 4, 0, -19},
        {"72 from another client", kOther, 72, cat({le32(0), le32(1), {0x81}}), 73, 4, 0, -19},
        {"22 from another client", kOther, 22, {}, 23, 4, 0, -19},
        {"26 from another client", kOther, 26, le32(0x81), 27, 4, 0, -19},
        {"28 from another client", kOther, 28, le32(0x81), 29, 4, 0, -19},
        {"30 from another client", kOther, 30, le32(0x81), 31, 4, 0, -19},
        {"51 from another client", kOther, 51, {1, 1, 0}, 23, 4, 0, -19},
        // The full endpoint reset answers 0 whatever happens.
        {"50 from another client", kOther, 50, le32(0x81), 32, 4, 0, 0},
        {"13 OUT short of its data", kHolder, 13, control(0x00, 10, 4), 14, 16, 8, -22},
        {"59 OUT short of its data", kHolder, 59, {0x00, 9, 1, 0, 0, 0, 4, 0}, 60, 4, 0, -22},
        {"18 OUT short of its data", kHolder, 18, bulk(0x02, 100, 10), 19, 4, 0, -22},
        {"18 IN past a frame", kHolder, 18, bulk(0x81, 0xffffffff, 0), 19, 4, 0, -22},
        {"74 IN past a frame", kHolder, 74, bulk(0x81, 60 << 20, 0, 1), 19, 4, 0, -22},
        {"70 endpoints past the payload", kHolder, 70, cat({le32(4), le32(9), {0x81}}), 71, 4, 0,
         -22},
        {"72 header short", kHolder, 72, {1, 2, 3}, 73, 4, 0, -22},
        {"26 without endpoint", kHolder, 26, {}, 27, 4, 0, -22},
        {"28 without endpoint", kHolder, 28, {1}, 29, 4, 0, -22},
        {"30 without endpoint", kHolder, 30, {1, 2}, 31, 4, 0, -22},
        {"50 without endpoint", kHolder, 50, {1, 2, 3}, 32, 4, 0, -22},
        {"51 settings short", kHolder, 51, {1, 4, 0}, 23, 4, 0, -22},
        // Only bulk and interrupt URBs: an iso or control one lacks its packets
        // or setup.
        {"18 asking for an iso URB", kHolder, 18, bulk(0x81, 64, 0, 0), 19, 4, 0, -22},
        {"18 asking for a control URB", kHolder, 18, bulk(0x02, 8, 8, 2), 19, 4, 0, -22},
        {"74 without a stream id", kHolder, 74, bulk(0x81, 64, 0, 0), 19, 4, 0, -22},
    };
    for (const RefusalCase& c : cases) {
        Caught r = request(c.connection, c.type, c.payload);
        ASSERT_NE(r.reply, nullptr) << c.name;
        EXPECT_EQ(r.connectionId, c.connection) << c.name;
        EXPECT_EQ(uint8_t{r.reply->type}, c.replyType) << c.name;
        EXPECT_EQ(r.reply->deviceAddress.get(), kAddress) << c.name;
        EXPECT_EQ(r.reply->payloadLength.get(), c.replyLength) << c.name;
        EXPECT_EQ(statusAt(r.reply, c.statusOffset), c.status) << c.name;
    }
    EXPECT_TRUE(fake_->calls().empty());
    EXPECT_EQ(fake_->submittedCount(), 0u);
}

// The IN kinds, each asking for the most it may receive.
struct InKind {
    const char* name;
    uint8_t type;
    std::vector<uint8_t> payload;
    uint8_t replyType;
    uint32_t replyLength;  // of the status alone
    size_t statusOffset;
};

std::vector<InKind> largestInRequests() {
    const uint32_t bulkMost = 52428800 - 33 - 4;
    const uint32_t isoMost = 52428800 - 33 - 12 - 36;
    return {
        {"13", 13, control(0x80, 0xffff, 0), 14, 16, 8},
        {"59", 59, {0xc0, 0x5a, 0, 0, 0, 0, 0xff, 0xff}, 60, 4, 0},
        {"18", 18, bulk(0x81, bulkMost, 0), 19, 4, 0},
        {"74", 74, bulk(0x81, bulkMost, 0, 0x101), 19, 4, 0},
        // The three packets' results stay, all zero; the data area goes.
        {"36", 36, iso(0x83, {192, 192, 192}, isoMost), 37, 48, 0},
        {"77", 77, iso(0x83, {192, 192, 192}, isoMost), 37, 48, 0},
    };
}

// A refusal costs no more than its answer, whatever the request asked to
// receive: the reply carries the status alone (no data, a zero length), and
// what the handler refuses itself is never given room for that data. A
// request that passed the holder check and that its device then refuses
// before anything is submitted is answered the same way.
TEST_F(RequestsTest, RefusedInRequestsAreAnsweredWithTheStatusAlone) {
    struct Cause {
        const char* name;
        uint16_t connection;
        uint32_t address;
        std::function<void()> before;  // run once, before the cause's first request
        bool refusedByHandler;
        bool appliesToSync;  // a 59 does not go through the device's transfers
    };
    const Cause causes[] = {
        {"another client", kOther, kAddress, [] {}, true, true},
        {"an address not managed", kHolder, 999, [] {}, true, true},
        // Accepted, then answered by the engine: without a reaper nothing is
        // submitted.
        {"a device without its reaper", kHolder, kAddress,
         [this] { engine_.stopUrbReaper(*device_); }, false, false},
        {"a closed handle", kHolder, kAddress, [this] { device_->handle.close(); }, true, true},
    };
    for (const Cause& cause : causes) {
        cause.before();
        for (const InKind& k : largestInRequests()) {
            if (k.type == 59 && !cause.appliesToSync) continue;
            const std::string name = std::string(k.name) + " from " + cause.name;
            Caught r = request(cause.connection, k.type, k.payload, cause.address);
            ASSERT_NE(r.reply, nullptr) << name;
            EXPECT_EQ(uint8_t{r.reply->type}, k.replyType) << name;
            EXPECT_EQ(r.reply->payloadLength.get(), k.replyLength) << name;
            EXPECT_EQ(statusAt(r.reply, k.statusOffset), -19) << name;
            // Nothing but zeros behind the status: a zero length, zero results.
            const uint8_t* p = messagePayload(r.reply);
            for (size_t i = k.statusOffset + 4; i < k.replyLength; ++i) {
                ASSERT_EQ(p[i], 0) << name << " byte " << i;
            }
            if (cause.refusedByHandler) {
                EXPECT_LT(malloc_usable_size(messageBlock(r.reply)), size_t{64} << 10) << name;
            }
        }
    }
    EXPECT_TRUE(fake_->calls().empty());
    EXPECT_EQ(fake_->submittedCount(), 0u);
}

// Synchronous controls waiting for a worker of their pool hold no reference
// on the device's handle: its close (a hand-back, an unmanage) returns
// without waiting for them, and each is answered -19 once it runs, even when
// the handle has been reopened meanwhile, or a new device record, held by
// the same connection, has come at the old one's address.
TEST_F(RequestsTest, QueuedSyncControlsLeaveTheHandleFreeAndAreAnsweredGoneAfterItsClose) {
    for (bool newRecord : {true, false}) {
        SCOPED_TRACE(newRecord ? "a new record at the address" : "the handle reopened");
        // The holder's share of the pool's workers kept busy elsewhere, as
        // by its other device's requests that wait for an answer.
        constexpr int kPoolWorkers = 4;
        Mutex mu;
        CondVar changed{&mu};
        int busy = 0;
        bool released = false;
        // However the case ends, the workers go before what they wait on.
        HeldWorkers held{mu, changed, released, detached_.controlTransfers()};
        for (int i = 0; i < kPoolWorkers; ++i) {
            ASSERT_EQ(detached_.controlTransfers().submit(
                          kHolder,
                          [&] {
                              MutexLock l(&mu);
                              ++busy;
                              changed.signalAll();
                              while (!released) changed.wait(&mu);
                          },
                          nullptr),
                      1);
        }
        {
            MutexLock l(&mu);
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (busy < kPoolWorkers && std::chrono::steady_clock::now() < until) {
                changed.waitFor(&mu, std::chrono::milliseconds(100));
            }
            ASSERT_EQ(busy, kPoolWorkers);
        }
        std::vector<uint32_t> tags;
        for (int i = 0; i < 8; ++i) {
            tags.push_back(send(kHolder, 59, {0xc0, 0x5a, 0, 0, 0, 0, 4, 0}));
            tags.push_back(send(kHolder, 59, {0x40, 0x01, 0, 0, 0, 0, 2, 0, 0xaa, 0xbb}));
        }

        std::shared_ptr<FakeDevice> old = fake_;
        std::atomic<bool> closed{false};
        std::thread closer([&] {
            if (newRecord) {
                unmanage();
            } else {
                device_->handle.close();
            }
            closed = true;
        });
        // A bound that only fails a close that waits for the queued requests.
        const bool closedAtOnce =
            kestrun::testing::waitFor([&] { return closed.load(); }, std::chrono::seconds(5));
        auto reopened = std::make_shared<FakeDevice>();
        if (closedAtOnce && newRecord) {
            // Its first opening numbered after the old record's.
            fake_ = reopened;
            manageNewRecord();
        } else if (closedAtOnce) {
            device_->handle.reopen(reopened->open());
        }
        held.release();
        closer.join();
        EXPECT_TRUE(closedAtOnce) << "the close waited for queued requests";

        for (uint32_t tag : tags) {
            Caught r = reply(tag);
            ASSERT_NE(r.reply, nullptr) << tag;
            EXPECT_EQ(uint8_t{r.reply->type}, 60) << tag;
            EXPECT_EQ(r.reply->payloadLength.get(), 4u) << tag;
            EXPECT_EQ(statusAt(r.reply, 0), -19) << tag;
        }
        ASSERT_TRUE(detached_.controlTransfers().waitIdle(std::chrono::seconds(30)));
        for (uint32_t tag : tags) EXPECT_EQ(repliesTo(tag), 1u) << tag;
        EXPECT_TRUE(old->calls().empty());
        EXPECT_TRUE(reopened->calls().empty());
        EXPECT_EQ(old->callsAfterClose(), 0);
    }
}

TEST_F(RequestsTest, HolderBulkInShortReadAnswersTheCountAndZeros) {
    fake_->setAutoComplete([](usbdevfs_urb* urb) {
        memset(urb->buffer, 0x77, 13);
        urb->status = 0;
        urb->actual_length = 13;
        return true;
    });
    Caught r = request(kHolder, 18, bulk(0x81, 512, 0));
    ASSERT_NE(r.reply, nullptr);
    EXPECT_EQ(uint8_t{r.reply->type}, 19);
    EXPECT_EQ(r.reply->payloadLength.get(), 516u);
    EXPECT_EQ(statusAt(r.reply, 0), 13);
    const uint8_t* data = messagePayload(r.reply) + 4;
    EXPECT_EQ(data[12], 0x77);
    for (int i = 13; i < 512; ++i) ASSERT_EQ(data[i], 0) << i;
}

// Pages of [p, p + n) that are resident: what has been written (or read).
size_t residentPages(const uint8_t* p, size_t n) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t begin = reinterpret_cast<uintptr_t>(p) / page * page;
    const size_t pages = (reinterpret_cast<uintptr_t>(p) + n - begin + page - 1) / page;
    std::vector<unsigned char> v(pages);
    if (mincore(reinterpret_cast<void*>(begin), pages * page, v.data()) != 0) return pages;
    return static_cast<size_t>(
        std::count_if(v.begin(), v.end(), [](unsigned char c) { return (c & 1) != 0; }));
}

// A large IN that moves little or nothing (refused by usbfs for want of
// memory, cancelled, stalled after a few bytes) is answered with its whole
// data area, zeros behind what was written, without the zeros being written.
TEST_F(RequestsTest, LargeInRepliesThatMovedLittleLeaveTheirZerosUnwritten) {
    constexpr uint32_t kLength = 8u << 20;
    struct Case {
        const char* name;
        uint32_t typeWord;
        int submitResult;  // of the one URB
        int status;        // the URB's, when submitted
        int written;
        int32_t answered;
    } cases[] = {
        // Answered statuses in the wire's numbers, whatever the host's.
        {"interrupt IN refused for memory", 1, -ENOMEM, 0, 0, -12},
        {"bulk IN cancelled", 3, 0, -ECONNRESET, 0, 0},
        {"bulk IN short after 13 bytes", 3, 0, -EREMOTEIO, 13, 13},
        // A failed transfer's data is not passed on.
        {"bulk IN stalled after 13 bytes", 3, 0, -EPIPE, 13, -32},
        {"bulk IN on a disabled port", 3, 0, -ESHUTDOWN, 0, -108},
    };
    for (const Case& c : cases) {
        if (c.submitResult != 0) fake_->scriptSubmitResults({c.submitResult});
        // The first URB ends the transfer; usbfs cancels the rest of its
        // queue.
        fake_->setAutoComplete([&](usbdevfs_urb* urb) {
            const bool first = (urb->flags & USBDEVFS_URB_BULK_CONTINUATION) == 0;
            if (first) memset(urb->buffer, 0x77, static_cast<size_t>(c.written));
            urb->status = first ? c.status : -ECONNRESET;
            urb->actual_length = first ? c.written : 0;
            return true;
        });
        Caught r = request(kHolder, 18, bulk(0x81, kLength, 0, c.typeWord));
        ASSERT_NE(r.reply, nullptr) << c.name;
        ASSERT_EQ(r.reply->payloadLength.get(), 4 + kLength) << c.name;
        const uint8_t* data = messagePayload(r.reply) + 4;
        // Looked at before the contents are read, which maps zero pages.
        EXPECT_LE(residentPages(data, kLength), 4u) << c.name;
        EXPECT_EQ(statusAt(r.reply, 0), c.answered) << c.name;
        const uint32_t kept = c.answered >= 0 ? static_cast<uint32_t>(c.written) : 0;
        for (uint32_t i = 0; i < kept; ++i) ASSERT_EQ(data[i], 0x77) << c.name << " " << i;
        for (uint32_t i = kept; i < kLength; ++i) {
            ASSERT_EQ(data[i], 0) << c.name << " " << i;
        }
    }
}

TEST_F(RequestsTest, HolderControlInEchoesTheSetupAndCarriesTheData) {
    fake_->setAutoComplete([](usbdevfs_urb* urb) {
        // The control URB's buffer starts with the setup packet.
        uint8_t* d = static_cast<uint8_t*>(urb->buffer) + 8;
        for (int i = 0; i < 18; ++i) d[i] = static_cast<uint8_t>(i + 1);
        urb->status = 0;
        urb->actual_length = 18;
        return true;
    });
    std::vector<uint8_t> p = control(0x80, 18, 0);
    Caught r = request(kHolder, 13, p);
    ASSERT_NE(r.reply, nullptr);
    EXPECT_EQ(r.reply->payloadLength.get(), 34u);
    EXPECT_EQ(memcmp(messagePayload(r.reply), p.data() + 8, 8), 0);
    EXPECT_EQ(statusAt(r.reply, 8), 0);
    EXPECT_EQ(statusAt(r.reply, 12), 18);
    EXPECT_EQ(messagePayload(r.reply)[16 + 17], 18);
}

TEST_F(RequestsTest, StreamTransferUsesTheWholeWordAsStreamId) {
    uint32_t stream = 0;
    fake_->setAutoComplete([&stream](usbdevfs_urb* urb) {
        stream = urb->stream_id;
        urb->status = 0;
        urb->actual_length = 0;
        return true;
    });
    Caught r = request(kHolder, 74, bulk(0x81, 64, 0, 0x101));
    ASSERT_NE(r.reply, nullptr);
    EXPECT_EQ(statusAt(r.reply, 0), 0);
    EXPECT_EQ(stream, 0x101u);
}

// How a scripted isochronous URB completes: per packet of the transfer the
// bytes received (OUT: sent) and its status, and the URB's own status. IN
// packets receive the byte k + 1 (k the packet's index in the transfer);
// the rest of each slot is left as 0xee, as a reused buffer would hold it.
struct IsoScript {
    std::vector<uint32_t> actual;
    std::vector<int32_t> packetStatus;  // empty: all 0
    int32_t urbStatus;
    std::vector<int32_t> packetWire;  // packetStatus as the reply carries it
};
IsoScript receives(std::vector<uint32_t> actual, int32_t urbStatus = 0) {
    return {std::move(actual), {}, urbStatus, {}};
}

void completeIsoUrb(usbdevfs_urb* urb, const IsoScript& script, size_t* packetsSeen) {
    const bool in = (urb->endpoint & 0x80) != 0;
    auto* data = static_cast<uint8_t*>(urb->buffer);
    size_t offset = 0;
    int total = 0;
    int errors = 0;
    for (int i = 0; i < urb->number_of_packets; ++i) {
        const size_t k = (*packetsSeen)++;
        usbdevfs_iso_packet_desc& d = urb->iso_frame_desc[i];
        d.actual_length = script.actual[k];
        const int32_t status = script.packetStatus.empty() ? 0 : script.packetStatus[k];
        d.status = static_cast<unsigned>(status);
        if (status < 0) ++errors;
        if (in) {
            memset(data + offset, 0xee, d.length);
            memset(data + offset, static_cast<int>(k + 1), d.actual_length);
        }
        offset += d.length;
        total += static_cast<int>(d.actual_length);
    }
    urb->status = script.urbStatus;
    urb->actual_length = total;
    urb->error_count = errors;
    urb->start_frame = 77;
}

struct IsoCase {
    const char* name;
    uint16_t connection;
    uint8_t type;
    std::vector<uint8_t> payload;
    IsoScript script;
    size_t urbs;
    uint8_t replyType;
    int32_t status;
    int32_t errorCount;
    bool packed;  // the expected data layout
};

// Checks the reply's packet results and IN data against what the script had
// the device do: unpacked, each packet's bytes at its slot and zeros behind
// them; packed, only the bytes received, one packet after another.
void expectIsoReply(const IsoCase& c, const std::vector<uint32_t>& lengths, bool in,
                    const MessageHeader* reply) {
    const uint8_t* results = messagePayload(reply) + 12;
    const uint8_t* data = results + 12 * lengths.size();
    const bool delivered = c.urbs > 0;
    std::vector<uint8_t> want;
    for (size_t k = 0; k < lengths.size(); ++k) {
        const uint32_t got = delivered ? c.script.actual[k] : 0;
        const uint32_t words[3] = {getLe32(results + 12 * k), getLe32(results + 12 * k + 4),
                                   getLe32(results + 12 * k + 8)};
        EXPECT_EQ(words[0], delivered ? lengths[k] : 0u) << c.name << " packet " << k;
        EXPECT_EQ(words[1], got) << c.name << " packet " << k;
        if (!c.script.packetWire.empty() && delivered) {
            EXPECT_EQ(static_cast<int32_t>(words[2]), c.script.packetWire[k]) << c.name;
        }
        if (!in) continue;
        want.insert(want.end(), got, static_cast<uint8_t>(k + 1));
        if (!c.packed) want.insert(want.end(), lengths[k] - got, 0);
    }
    const size_t dataBytes = reply->payloadLength.get() - 12 - 12 * lengths.size();
    if (!c.packed) want.resize(in ? dataBytes : 0, 0);
    ASSERT_EQ(dataBytes, want.size()) << c.name;
    if (!want.empty()) {
        EXPECT_EQ(memcmp(data, want.data(), want.size()), 0) << c.name;
    }
}

TEST_F(RequestsTest, IsochronousRepliesCarryEveryPacketPackedOrInPlace) {
    const std::vector<uint32_t> three = {192, 192, 192};
    const std::vector<uint32_t> many(200, 8);
    IsoScript manyScript{std::vector<uint32_t>(200, 8), std::vector<int32_t>(200, 0), 0,
                         std::vector<int32_t>(200, 0)};
    manyScript.actual[150] = 0;
    manyScript.packetStatus[150] = -EILSEQ;  // a CRC error
    manyScript.packetWire[150] = -84;
    manyScript.actual[160] = 2;
    manyScript.packetStatus[160] = -EOVERFLOW;  // babble
    manyScript.packetWire[160] = -75;
    const IsoCase cases[] = {
        {"77 IN packs 100/0/192", kHolder, 77, iso(0x83, three, 576), receives({100, 0, 192}), 1,
         76, 292, 0, true},
        {"36 IN keeps each packet at its slot", kHolder, 36, iso(0x83, three, 576),
         receives({100, 0, 192}), 1, 37, 292, 0, false},
        {"77 IN whose URB fails answers 37 unpacked", kHolder, 77, iso(0x83, three, 576),
         receives({100, 0, 192}, -EOVERFLOW), 1, 37, -75, 0, false},
        {"77 OUT answers 76 without data", kHolder, 77, iso(0x03, {100, 100}, 200, 200),
         receives({100, 100}), 1, 76, 200, 0, false},
        {"36 IN over 128 packets with a packet error", kHolder, 36, iso(0x83, many, 1600),
         manyScript, 2, 37, 1586, 2, false},
        {"36 IN data area behind the packets", kHolder, 36, iso(0x83, {64}, 100), receives({10}), 1,
         37, 10, 0, false},
        {"77 from another client answers 37 -19", kOther, 77, iso(0x83, three, 576),
         receives({100, 0, 192}), 0, 37, -19, 0, false},
    };
    const IsoCase* current = nullptr;
    size_t packetsSeen = 0;
    fake_->setAutoComplete([&](usbdevfs_urb* urb) {
        completeIsoUrb(urb, current->script, &packetsSeen);
        return true;
    });
    for (const IsoCase& c : cases) {
        current = &c;
        packetsSeen = 0;
        const size_t before = fake_->submittedCount();
        Caught r = request(c.connection, c.type, c.payload);
        ASSERT_NE(r.reply, nullptr) << c.name;
        EXPECT_EQ(fake_->submittedCount() - before, c.urbs) << c.name;
        EXPECT_EQ(uint8_t{r.reply->type}, c.replyType) << c.name;
        EXPECT_EQ(statusAt(r.reply, 0), c.status) << c.name;
        EXPECT_EQ(statusAt(r.reply, 4), c.errorCount) << c.name;
        EXPECT_EQ(statusAt(r.reply, 8), c.urbs > 0 ? 77 : 0) << c.name;
        const uint32_t count = getLe32(c.payload.data() + 13);
        std::vector<uint32_t> lengths(count);
        for (uint32_t k = 0; k < count; ++k) lengths[k] = getLe32(c.payload.data() + 17 + 12 * k);
        expectIsoReply(c, lengths, (c.payload[0] & 0x80) != 0, r.reply);
    }
}

TEST_F(RequestsTest, IsochronousRequestsThatCannotBeCarriedOutAreAnsweredAtOnce) {
    struct Case {
        const char* name;
        std::vector<uint8_t> payload;
        int32_t status;
    } cases[] = {
        {"70,000 packets", iso(0x83, std::vector<uint32_t>(70000, 0), 0), -22},
        {"lengths over the data length", iso(0x83, {192, 192}, 200), -22},
        {"OUT short of its data", iso(0x03, {100}, 100, 50), -22},
        {"reply past a frame", iso(0x83, {8}, 60 << 20), -22},
        // Nothing to submit: answered like any transfer, with no packets.
        {"zero packets", iso(0x83, {}, 0), 0},
    };
    for (uint8_t type : {uint8_t{36}, uint8_t{77}}) {
        for (const Case& c : cases) {
            Caught r = request(kHolder, type, c.payload);
            ASSERT_NE(r.reply, nullptr) << c.name;
            EXPECT_EQ(uint8_t{r.reply->type}, c.status < 0 || type == 36 ? 37 : 76) << c.name;
            EXPECT_EQ(r.reply->payloadLength.get(), 12u) << c.name;
            EXPECT_EQ(statusAt(r.reply, 0), c.status) << c.name;
        }
    }
    EXPECT_EQ(fake_->submittedCount(), 0u);
}

// Zero copy on, with the heap for bulk replies below 16 KiB and none for
// isochronous ones.
class ZeroCopyRequestsTest : public RequestsTest {
  protected:
    ZeroCopySettings zeroCopySettings() override {
        ZeroCopySettings z;
        z.enableBulkInt = true;
        z.enableIso = true;
        z.minBulkInt = 16384;
        z.minIso = 0;
        return z;
    }
    void SetUp() override {
        RequestsTest::SetUp();
        device_->zeroCopyAllowed.store(true);
    }
    // Releases a caught reply now, through its own hook, as the transmit
    // thread would.
    static void releaseReply(const Caught& c) {
        MessagePtr released;
        MutexLock l(&gCaughtMu);
        for (auto it = gCaught.begin(); it != gCaught.end(); ++it) {
            if (it->reply.get() == c.reply) {
                released = std::move(it->reply);
                gCaught.erase(it);
                break;
            }
        }
        ASSERT_TRUE(released);
    }
    std::vector<std::string> maps() {
        std::vector<std::string> out;
        for (const std::string& call : fake_->calls()) {
            if (call.rfind("mapBuffer", 0) == 0) out.push_back(call);
        }
        return out;
    }
};

TEST_F(ZeroCopyRequestsTest, RepliesAndOutDataLiveInMappedBuffersReusedPerEndpoint) {
    std::atomic<uint32_t> receive{0};
    std::atomic<uintptr_t> urbBuffer{0};
    fake_->setAutoComplete([&](usbdevfs_urb* urb) {
        if (urbBuffer == 0) urbBuffer = reinterpret_cast<uintptr_t>(urb->buffer);
        // IN: the device sends `receive` bytes in all, over the transfer's URBs.
        uint32_t n = static_cast<uint32_t>(urb->buffer_length);
        if (urb->endpoint & 0x80) {
            n = std::min(n, receive.load());
            receive -= n;
            memset(urb->buffer, 0x77, n);
        }
        urb->status = 0;
        urb->actual_length = static_cast<int>(n);
        return true;
    });
    // 64 KiB IN: the reply block (frame reserve, header, status, data) is
    // one mapping, and the URB writes straight into it.
    receive = 65536;
    urbBuffer = 0;
    Caught first = request(kHolder, 18, bulk(0x81, 65536, 0));
    ASSERT_NE(first.reply, nullptr);
    EXPECT_EQ(maps(), std::vector<std::string>{"mapBuffer 65581"});
    EXPECT_EQ(urbBuffer.load(), reinterpret_cast<uintptr_t>(messagePayload(first.reply) + 4));
    EXPECT_EQ(statusAt(first.reply, 0), 65536);
    releaseReply(first);

    // The next, smaller transfer of the endpoint takes the same mapping; what
    // the device does not write reaches the client as zeros, not as the
    // earlier transfer's bytes.
    receive = 13;
    Caught second = request(kHolder, 18, bulk(0x81, 32768, 0));
    ASSERT_NE(second.reply, nullptr);
    EXPECT_EQ(second.reply, first.reply);
    EXPECT_EQ(maps().size(), 1u);
    EXPECT_EQ(statusAt(second.reply, 0), 13);
    const uint8_t* data = messagePayload(second.reply) + 4;
    EXPECT_EQ(data[12], 0x77);
    for (int i = 13; i < 32768; ++i) ASSERT_EQ(data[i], 0) << i;
    // Held: a transfer while the reply is still out needs a mapping of its own.
    Caught third = request(kHolder, 18, bulk(0x81, 32768, 0));
    ASSERT_NE(third.reply, nullptr);
    EXPECT_NE(third.reply, second.reply);
    EXPECT_EQ(maps().size(), 2u);

    // A reply below the minimum is a heap block; OUT data is mapped whatever
    // its size, and sent from there rather than from the request.
    Caught small = request(kHolder, 18, bulk(0x81, 55, 0));
    ASSERT_NE(small.reply, nullptr);
    EXPECT_EQ(maps().size(), 2u);
    urbBuffer = 0;
    Caught out = request(kHolder, 18, bulk(0x02, 10, 10));
    ASSERT_NE(out.reply, nullptr);
    EXPECT_EQ(statusAt(out.reply, 0), 10);
    EXPECT_EQ(maps().back(), "mapBuffer 10");
    EXPECT_TRUE(urbBuffer.load() < payloadBegin_ || urbBuffer.load() >= payloadEnd_);
    EXPECT_EQ(releases_.count.load(), 5);
}

TEST_F(ZeroCopyRequestsTest, IsochronousRepliesArePackedInTheirMapping) {
    size_t packetsSeen = 0;
    const IsoScript script = receives({100, 0, 192});
    fake_->setAutoComplete([&](usbdevfs_urb* urb) {
        completeIsoUrb(urb, script, &packetsSeen);
        return true;
    });
    Caught r = request(kHolder, 77, iso(0x83, {192, 192, 192}, 576));
    ASSERT_NE(r.reply, nullptr);
    // 41 + 12 x 4 + 576: the reply, whatever its size (no minimum).
    EXPECT_EQ(maps(), std::vector<std::string>{"mapBuffer 665"});
    EXPECT_EQ(uint8_t{r.reply->type}, 76);
    EXPECT_EQ(r.reply->payloadLength.get(), 48u + 292u);
    const uint8_t* data = messagePayload(r.reply) + 48;
    EXPECT_EQ(data[99], 1);
    EXPECT_EQ(data[100], 3);
    EXPECT_EQ(data[291], 3);
}

TEST_F(ZeroCopyRequestsTest, AnUnmanagedDevicesMappingsGoOnceTheirRepliesAreReleased) {
    fake_->setAutoComplete([](usbdevfs_urb* urb) {
        urb->status = 0;
        urb->actual_length = urb->buffer_length;
        return true;
    });
    Caught kept = request(kHolder, 18, bulk(0x81, 65536, 0));
    ASSERT_NE(kept.reply, nullptr);
    releaseReply(request(kHolder, 18, bulk(0x82, 65536, 0)));
    ZeroCopyBuffers& buffers = engine_.zeroCopy();
    EXPECT_EQ(buffers.mappedCount(), 2u);
    unmanage();
    // The free one goes on the next pass, without the idle pass between.
    buffers.reapPass();
    EXPECT_EQ(buffers.mappedCount(), 1u);
    // The reply still out keeps its mapping until it is released.
    EXPECT_EQ(statusAt(kept.reply, 0), 65536);
    releaseReply(kept);
    buffers.reapPass();
    EXPECT_EQ(buffers.mappedCount(), 0u);
}

struct SyncControlCase {
    const char* name;
    std::vector<uint8_t> payload;
    int deviceResult;  // what the device's USBDEVFS_CONTROL returns
    uint32_t replyLength;
    int32_t status;
    const char* call;  // as the scripted device logs it
};

// A device that does not answer holds the holder's share of the pool's
// workers and its requests wait behind them; one beyond what the pool keeps
// waiting is answered at once as a failed request, with the reply's length.
TEST_F(RequestsTest, SyncControlsBeyondAHungDevicesShareAreAnsweredFailed) {
    constexpr int kShare = 4;
    constexpr int kWaiting = 256;
    Mutex mu;
    CondVar changed{&mu};
    int blocked = 0;
    bool answer = false;
    fake_->setControlResponder([&](uint8_t, uint8_t, uint16_t, uint16_t, void*, uint16_t) {
        MutexLock l(&mu);
        ++blocked;
        changed.signalAll();
        while (!answer) changed.wait(&mu);
        return 0;
    });
    HeldWorkers held{mu, changed, answer, detached_.controlTransfers()};
    const std::vector<uint8_t> in = {0xc0, 0x5b, 0, 0, 0, 0, 4, 0};
    std::vector<uint32_t> tags;
    for (int i = 0; i < kShare + kWaiting; ++i) tags.push_back(send(kHolder, 59, in));
    {
        MutexLock l(&mu);
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (blocked < kShare && std::chrono::steady_clock::now() < until) {
            changed.waitFor(&mu, std::chrono::milliseconds(100));
        }
        ASSERT_EQ(blocked, kShare);
    }
    uint32_t beyond = send(kHolder, 59, in);
    ASSERT_EQ(repliesTo(beyond), 1u) << "answered before the handler returned";
    Caught r = reply(beyond);
    EXPECT_EQ(r.reply->payloadLength.get(), 8u);
    EXPECT_EQ(statusAt(r.reply, 0), -1);
    for (uint32_t tag : tags) EXPECT_EQ(repliesTo(tag), 0u) << tag;

    held.release();
    for (uint32_t tag : tags) {
        Caught w = reply(tag);
        ASSERT_NE(w.reply, nullptr) << tag;
        EXPECT_EQ(statusAt(w.reply, 0), 0) << tag;
    }
}

TEST_F(RequestsTest, SyncControlGoesThroughTheDeviceHandle) {
    std::atomic<int> result{0};
    std::vector<uint8_t> outSeen;
    Mutex outMu;
    fake_->setControlResponder(
        [&](uint8_t rt, uint8_t, uint16_t, uint16_t, void* data, uint16_t length) {
            if (rt & 0x80) {
                for (uint16_t i = 0; i < length; ++i) static_cast<uint8_t*>(data)[i] = 0x40 + i;
            } else {
                MutexLock l(&outMu);
                const uint8_t* d = static_cast<const uint8_t*>(data);
                outSeen.assign(d, d + length);
            }
            return result.load();
        });
    const SyncControlCase cases[] = {
        {"IN descriptor",
         {0x80, 6, 0, 1, 0, 0, 18, 0},
         18,
         22,
         18,
         "control 80 06 0100 0000 18 500"},
        {"IN short", {0x80, 6, 0, 1, 0, 0, 18, 0}, 9, 22, 9, "control 80 06 0100 0000 18 500"},
        // Class requests to an interface: a hub's port power requests go
        // to its companion as well (tests/devices/hub_ports_test.cc).
        {"OUT with data",
         {0x21, 9, 0, 2, 0, 0, 3, 0, 7, 8, 9},
         3,
         4,
         3,
         "control 21 09 0200 0000 3 500"},
        // The request timed out or was refused: the client sees -1.
        {"IN timed out",
         {0x80, 6, 0, 1, 0, 0, 18, 0},
         -ETIMEDOUT,
         22,
         -1,
         "control 80 06 0100 0000 18 500"},
        {"OUT refused",
         {0x21, 10, 0, 0, 0, 0, 0, 0},
         -EPIPE,
         4,
         -1,
         "control 21 0a 0000 0000 0 500"},
    };
    for (const SyncControlCase& c : cases) {
        result = c.deviceResult;
        size_t callsBefore = fake_->calls().size();
        Caught r = request(kHolder, 59, c.payload);
        ASSERT_NE(r.reply, nullptr) << c.name;
        EXPECT_EQ(uint8_t{r.reply->type}, 60) << c.name;
        EXPECT_EQ(r.reply->payloadLength.get(), c.replyLength) << c.name;
        EXPECT_EQ(statusAt(r.reply, 0), c.status) << c.name;
        std::vector<std::string> calls = fake_->calls();
        ASSERT_EQ(calls.size(), callsBefore + 1) << c.name;
        EXPECT_EQ(calls.back(), c.call) << c.name;
        if (c.payload[0] & 0x80) {
            // The device wrote straight into the reply.
            EXPECT_EQ(messagePayload(r.reply)[4], 0x40) << c.name;
            EXPECT_EQ(messagePayload(r.reply)[4 + 17], 0x40 + 17) << c.name;
        } else {
            MutexLock l(&outMu);
            EXPECT_EQ(outSeen, std::vector<uint8_t>(c.payload.begin() + 8, c.payload.end()))
                << c.name;
        }
    }
}

TEST_F(RequestsTest, SyncControlOnAClosedHandleAnswersGone) {
    device_->handle.close();
    Caught r = request(kHolder, 59, {0x80, 6, 0, 1, 0, 0, 18, 0});
    ASSERT_NE(r.reply, nullptr);
    EXPECT_EQ(statusAt(r.reply, 0), -19);
    EXPECT_TRUE(fake_->calls().empty());
}

struct OutDataCase {
    const char* name;
    uint16_t connection;
    uint8_t type;
    std::vector<uint8_t> payload;
    bool reachesDevice;
    size_t urbOffset;  // of the URB buffer in the request payload
    size_t urbLength;
};

TEST_F(RequestsTest, OutDataIsSentFromTheRequestAndTheRequestReleasedOnce) {
    std::atomic<uintptr_t> urbBuffer{0};
    std::atomic<size_t> urbLength{0};
    fake_->setAutoComplete([&](usbdevfs_urb* urb) {
        urbBuffer = reinterpret_cast<uintptr_t>(urb->buffer);
        urbLength = static_cast<size_t>(urb->buffer_length);
        urb->status = 0;
        urb->actual_length = urb->buffer_length;
        return true;
    });
    const OutDataCase cases[] = {
        {"bulk OUT", kHolder, 18, bulk(0x02, 100, 100), true, 13, 100},
        {"stream OUT", kHolder, 74, bulk(0x02, 64, 64, 0x101), true, 13, 64},
        // The setup packet goes out in front of the data, from the payload too.
        {"control OUT", kHolder, 13, control(0x00, 10, 10), true, 8, 18},
        {"iso OUT", kHolder, 36, iso(0x03, {100, 100}, 200, 200), true, 17 + 24, 200},
        {"bulk OUT from another client", kOther, 18, bulk(0x02, 100, 100), false, 0, 0},
        {"control OUT from another client", kOther, 13, control(0x00, 10, 10), false, 0, 0},
        {"bulk OUT short of its data", kHolder, 18, bulk(0x02, 100, 10), false, 0, 0},
    };
    for (const OutDataCase& c : cases) {
        urbBuffer = 0;
        releases_.count = 0;
        size_t submittedBefore = fake_->submittedCount();
        Caught r = request(c.connection, c.type, c.payload);
        ASSERT_NE(r.reply, nullptr) << c.name;
        EXPECT_EQ(releases_.count.load(), 1) << c.name;
        if (!c.reachesDevice) {
            EXPECT_EQ(fake_->submittedCount(), submittedBefore) << c.name;
            continue;
        }
        EXPECT_EQ(urbBuffer.load(), payloadBegin_ + c.urbOffset) << c.name;
        EXPECT_EQ(urbLength.load(), c.urbLength) << c.name;
        EXPECT_LE(urbBuffer.load() + urbLength.load(), payloadEnd_) << c.name;
    }
}

}  // namespace
}  // namespace kestrun
