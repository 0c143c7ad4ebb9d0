// The transfer and device-operation request handlers: their codecs with the
// size refusals, the holder check, and replies built through the engine on a
// scripted device.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "core/mutex.h"
#include "net/detached_threads.h"
#include "server/request_codec.h"
#include "server/transfer_requests.h"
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
        {"interrupt URB", 18, bulk(0x81, 8, 0, 1), 0},
        {"stream 257 (low byte 1)", 18, bulk(0x81, 8, 0, 0x101), 0},
        {"stream 259 (low byte 3)", 18, bulk(0x02, 4, 4, 0x103), 0},
        {"URB type 0 (iso)", 18, bulk(0x02, 4, 4, 0), -22},
        {"URB type 2 (control)", 18, bulk(0x81, 8, 0, 2), -22},
        {"URB type 4", 18, bulk(0x81, 8, 0, 4), -22},
        {"stream 256 (low byte 0)", 18, bulk(0x81, 8, 0, 0x100), -22},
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

// Replies caught instead of sent.
struct Caught {
    uint16_t connectionId;
    MessageHeader* reply;
};
Mutex gCaughtMu;
CondVar gCaughtCv{&gCaughtMu};
std::vector<Caught> gCaught GUARDED_BY(gCaughtMu);

void catchReply(uint16_t connectionId, MessageHeader* reply) {
    MutexLock l(&gCaughtMu);
    gCaught.push_back({connectionId, reply});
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

class OneDeviceDirectory final : public DeviceDirectory {
  public:
    bool withTransferState(uint32_t address,
                           const std::function<void(DeviceTransferState&)>& fn) override {
        if (device == nullptr || address != device->deviceAddress) return false;
        fn(*device);
        return true;
    }
    DeviceTransferState* device = nullptr;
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
    void SetUp() override {
        context_.replySink = catchReply;
        TransferSettings s;
        s.reaperPollMs = 20;
        engine_ = std::make_unique<TransferEngine>(&directory_, &ops_, s);
        ASSERT_EQ(engine_->startCancelPendingThread(), 1);
        context_.engine = engine_.get();
        registerTransferHandlers(table_, &context_);
        device_ = std::make_unique<DeviceTransferState>(kAddress, fake_->open(), "/sys/x/1-1.2");
        directory_.device = device_.get();
        engine_->startDeviceWorker(*device_);
        engine_->startUrbReaper(*device_);
        engine_->startCompletionDispatcher(*device_);
        // As a bind leaves it.
        device_->holderConnectionId.store(kHolder);
    }
    void TearDown() override {
        // A synchronous control's thread ends after its reply is out.
        EXPECT_TRUE(waitDetachedThreads(std::chrono::seconds(30)));
        engine_->discardInflightUrbs(*device_, "device removed");
        engine_->stopUrbReaper(*device_);
        engine_->stopCompletionDispatcher(*device_);
        device_->handle.close();
        engine_->stopDeviceWorker(*device_);
        engine_->releaseDeviceTransfers(*device_);
        directory_.device = nullptr;
        context_.engine = nullptr;
        device_.reset();
        engine_.reset();
        MutexLock l(&gCaughtMu);
        for (Caught& c : gCaught) freeMessage(c.reply);
        gCaught.clear();
    }

    // Sends the request from a connection; returns its one reply. The request
    // is released through releases_; its payload's place is kept.
    Caught request(uint16_t connectionId, uint8_t type, const std::vector<uint8_t>& payload) {
        MessageHeader* m = allocMessage(type, static_cast<uint32_t>(payload.size()));
        m->deviceAddress = kAddress;
        m->context0 = ++tag_;
        if (!payload.empty()) memcpy(messagePayload(m), payload.data(), payload.size());
        payloadBegin_ = reinterpret_cast<uintptr_t>(messagePayload(m));
        payloadEnd_ = payloadBegin_ + payload.size();
        MessagePtr owned(m, &releases_);
        table_[type](connectionId, owned);
        owned.reset();
        MutexLock l(&gCaughtMu);
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            for (Caught& c : gCaught) {
                if (c.reply->context0 == tag_) return c;
            }
            if (std::chrono::steady_clock::now() > until) return {0, nullptr};
            gCaughtCv.waitFor(&gCaughtMu, std::chrono::milliseconds(100));
        }
    }
    static int32_t statusAt(const MessageHeader* m, size_t offset) {
        int32_t v;
        memcpy(&v, messagePayload(m) + offset, 4);
        return v;
    }

    std::shared_ptr<FakeDevice> fake_ = std::make_shared<FakeDevice>();
    OneDeviceDirectory directory_;
    NoOperations ops_;
    std::unique_ptr<TransferEngine> engine_;
    TransferRequestContext context_;
    DispatchTable table_{};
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
        {"13 from another client", kOther, 13, control(0x80, 18, 0), 14, 34, 8, -19},
        {"59 from another client", kOther, 59, {0x80, 6, 0, 1, 0, 0, 18, 0}, 60, 22, 0, -19},
        {"18 from another client", kOther, 18, bulk(0x81, 512, 0), 19, 516, 0, -19},
        {"74 from another client", kOther, 74, bulk(0x81, 64, 0, 0x101), 19, 68, 0, -19},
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
        {"18 OUT as an iso URB", kHolder, 18, bulk(0x02, 4, 4, 0), 19, 4, 0, -22},
        {"18 IN as a control URB", kHolder, 18, bulk(0x81, 8, 0, 2), 19, 4, 0, -22},
        {"74 IN as a control URB", kHolder, 74, bulk(0x81, 8, 0, 0x102), 19, 4, 0, -22},
        {"70 endpoints past the payload", kHolder, 70, cat({le32(4), le32(9), {0x81}}), 71, 4, 0,
         -22},
        {"72 header short", kHolder, 72, {1, 2, 3}, 73, 4, 0, -22},
        {"26 without endpoint", kHolder, 26, {}, 27, 4, 0, -22},
        {"28 without endpoint", kHolder, 28, {1}, 29, 4, 0, -22},
        {"30 without endpoint", kHolder, 30, {1, 2}, 31, 4, 0, -22},
        {"50 without endpoint", kHolder, 50, {1, 2, 3}, 32, 4, 0, -22},
        {"51 settings short", kHolder, 51, {1, 4, 0}, 23, 4, 0, -22},
    };
    for (const RefusalCase& c : cases) {
        Caught r = request(c.connection, c.type, c.payload);
        ASSERT_NE(r.reply, nullptr) << c.name;
        EXPECT_EQ(r.connectionId, c.connection) << c.name;
        EXPECT_EQ(uint8_t{r.reply->type}, c.replyType) << c.name;
        EXPECT_EQ(uint32_t{r.reply->deviceAddress}, kAddress) << c.name;
        EXPECT_EQ(uint32_t{r.reply->payloadLength}, c.replyLength) << c.name;
        EXPECT_EQ(statusAt(r.reply, c.statusOffset), c.status) << c.name;
    }
    EXPECT_TRUE(fake_->calls().empty());
    EXPECT_EQ(fake_->submittedCount(), 0u);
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
    EXPECT_EQ(uint32_t{r.reply->payloadLength}, 516u);
    EXPECT_EQ(statusAt(r.reply, 0), 13);
    const uint8_t* data = messagePayload(r.reply) + 4;
    EXPECT_EQ(data[12], 0x77);
    for (int i = 13; i < 512; ++i) ASSERT_EQ(data[i], 0) << i;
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
    EXPECT_EQ(uint32_t{r.reply->payloadLength}, 34u);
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

struct SyncControlCase {
    const char* name;
    std::vector<uint8_t> payload;
    int deviceResult;  // what the device's USBDEVFS_CONTROL returns
    uint32_t replyLength;
    int32_t status;
    const char* call;  // as the scripted device logs it
};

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
        {"OUT with data",
         {0x23, 3, 8, 0, 1, 0, 3, 0, 7, 8, 9},
         3,
         4,
         3,
         "control 23 03 0008 0001 3 500"},
        // The request timed out or was refused: the client sees -1.
        {"IN timed out",
         {0x80, 6, 0, 1, 0, 0, 18, 0},
         -ETIMEDOUT,
         22,
         -1,
         "control 80 06 0100 0000 18 500"},
        {"OUT refused",
         {0x23, 1, 8, 0, 1, 0, 0, 0},
         -EPIPE,
         4,
         -1,
         "control 23 01 0008 0001 0 500"},
    };
    for (const SyncControlCase& c : cases) {
        result = c.deviceResult;
        size_t callsBefore = fake_->calls().size();
        Caught r = request(kHolder, 59, c.payload);
        ASSERT_NE(r.reply, nullptr) << c.name;
        EXPECT_EQ(uint8_t{r.reply->type}, 60) << c.name;
        EXPECT_EQ(uint32_t{r.reply->payloadLength}, c.replyLength) << c.name;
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
