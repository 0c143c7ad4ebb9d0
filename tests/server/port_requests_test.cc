// The port status (20) and port power (48) handlers on a fixture tree: the
// holder's requests reach the device's parent hub and are answered from the
// port request pool, any other connection's are answered -19 at once, and
// beyond its share of the pool's queue a request is answered -19 at once
// while the pool's work is still answered later; another connection's
// requests go on beside a hub port that does not answer; and what waited
// while its sender let the device go is answered -19 at its turn.
#include "server/port_requests.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "core/little_endian.h"
#include "core/mutex.h"
#include "devices/device_table.h"
#include "devices/discovery.h"
#include "devices/port_threads.h"
#include "net/message.h"
#include "tests/devices/sysfs_device_test.h"
#include "tests/devices/sysfs_fixture.h"
#include "tests/support/wait.h"

namespace kestrun {
namespace {

using testing::waitFor;

constexpr uint32_t kAddress = 112;       // 1-1.2, on port 2 of the hub 1-1
constexpr uint32_t kOtherAddress = 113;  // 1-1.3, on port 3, held by kOther
constexpr uint16_t kHolder = 5;
constexpr uint16_t kOther = 6;

Mutex gRepliesMu;
std::vector<MessagePtr> gReplies GUARDED_BY(gRepliesMu);

void catchReply(uint16_t connectionId, MessagePtr reply) {
    // The connection a reply is for travels in context1 of its request.
    EXPECT_EQ(reply->context1.get(), connectionId);
    MutexLock l(&gRepliesMu);
    gReplies.push_back(std::move(reply));
}

// The fixture's usbfs as the hub ports see it, with the port requests to
// hubs for port 2 held back while the test says so.
class HeldUsbfs final : public UsbfsOps {
  public:
    explicit HeldUsbfs(testing::FakeUsbfs* inner) : inner_(inner) {}

    int openNode(const char* path, int flags) override { return inner_->openNode(path, flags); }
    int control(int fd, uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                void* data, uint16_t length, uint32_t timeoutMs) override EXCLUDES(mu_) {
        if ((requestType == 0xa3 || requestType == 0x23) && index == 2) {
            MutexLock l(&mu_);
            ++waiting_;
            while (held_) released_.wait(&mu_);
            --waiting_;
        }
        return inner_->control(fd, requestType, request, value, index, data, length, timeoutMs);
    }
    int claimPort(int fd, uint32_t port) override { return inner_->claimPort(fd, port); }
    int releasePort(int fd, uint32_t port) override { return inner_->releasePort(fd, port); }

    void hold(bool held) EXCLUDES(mu_) {
        MutexLock l(&mu_);
        held_ = held;
        released_.signalAll();
    }
    int waiting() EXCLUDES(mu_) {
        MutexLock l(&mu_);
        return waiting_;
    }

  private:
    testing::FakeUsbfs* inner_;
    Mutex mu_;
    CondVar released_{&mu_};
    bool held_ GUARDED_BY(mu_) = false;
    int waiting_ GUARDED_BY(mu_) = 0;
};

class PortRequestsTest : public testing::SysfsDeviceTest {
  protected:
    void SetUp() override {
        requests_.registerHandlers(table_);
        fx_.add({.name = "usb1", .deviceClass = 9, .maxchild = 4});
        hub_ = fx_.add({.name = "1-1", .deviceClass = 9, .maxchild = 4});
        fx_.add({.name = "1-1.2"});
        fx_.add({.name = "1-1.3"});
        usbfs_.setReply(hub_, 0xa3, 0, 0, 2, std::string{0x03, 0x01, 0x00, 0x00});
        usbfs_.setReply(hub_, 0xa3, 0, 0, 3, std::string{0x03, 0x01, 0x00, 0x00});
        enumerateDevices(manager_, admission_);
        for (auto [address, holder] : {std::pair{kAddress, kHolder}, {kOtherAddress, kOther}}) {
            DeviceRecord* d = testing::findListed(manager_.table(), address);
            ASSERT_TRUE(d != nullptr && d->transfer != nullptr) << address;
            // As a bind leaves it.
            d->transfer->holderConnectionId.store(holder);
        }
    }
    void TearDown() override {
        held_.hold(false);
        ports_.waitPortThreadsIdle();
        MutexLock l(&gRepliesMu);
        gReplies.clear();
        testing::SysfsDeviceTest::TearDown();
    }

    // Dispatches the request; its context0 tells its reply.
    void send(uint16_t connectionId, uint8_t type, const std::vector<uint8_t>& payload,
              uint32_t address = kAddress) {
        MessageHeader* m = allocMessage(type, static_cast<uint32_t>(payload.size()));
        m->deviceAddress.set(address);
        m->context0.set(++tag_);
        m->context1.set(connectionId);
        if (!payload.empty()) memcpy(messagePayload(m), payload.data(), payload.size());
        MessagePtr owned(m);
        table_[type].run(connectionId, owned);
    }
    size_t replies() {
        MutexLock l(&gRepliesMu);
        return gReplies.size();
    }
    // The reply to request tag, once it came; nullptr while it has not.
    const MessageHeader* reply(uint32_t tag) {
        MutexLock l(&gRepliesMu);
        for (const MessagePtr& m : gReplies) {
            if (m->context0.get() == tag) return m.get();
        }
        return nullptr;
    }
    const MessageHeader* waitReply(uint32_t tag) {
        const MessageHeader* r = nullptr;
        EXPECT_TRUE(waitFor([&] { return (r = reply(tag)) != nullptr; })) << "no reply to " << tag;
        return r;
    }
    static int32_t status(const MessageHeader* m) {
        return static_cast<int32_t>(getLe32(messagePayload(m)));
    }
    static uint16_t portStatus(const MessageHeader* m) { return getLe16(messagePayload(m) + 4); }
    std::vector<std::string> hubRequests() {
        std::vector<std::string> out;
        for (const std::string& r : usbfs_.requests()) {
            if (r.rfind(hub_ + " ", 0) == 0) out.push_back(r.substr(hub_.size() + 1));
        }
        return out;
    }

    HeldUsbfs held_{&usbfs_};
    HubPorts ports_{manager_.table(), held_};
    PortRequests requests_{ports_, nullptr, catchReply};
    DispatchTable table_{};
    std::string hub_;
    uint32_t tag_ = 0;
};

TEST_F(PortRequestsTest, TheHolderIsAnsweredFromTheHubOthersWithGone) {
    struct Case {
        const char* name;
        uint16_t connection;
        uint8_t type;
        std::vector<uint8_t> payload;
        uint8_t replyType;
        uint32_t replyLength;
        int32_t status;
        uint16_t portStatus;            // 21 only
        std::vector<std::string> sent;  // to the hub
    } cases[] = {
        {"status",
         kHolder,
         MSG_GET_PORT_STATUS,
         {},
         MSG_GET_PORT_STATUS_REPLY,
         6,
         4,
         0x0103,
         {"a3 0 0 2"}},
        {"status, not held",
         kOther,
         MSG_GET_PORT_STATUS,
         {},
         MSG_GET_PORT_STATUS_REPLY,
         6,
         -19,
         0,
         {}},
        {"power off", kHolder, MSG_PORT_POWER, {0}, MSG_PORT_POWER_REPLY, 4, 0, 0, {"23 1 8 2"}},
        // The flag as the low byte of a 32-bit word.
        {"power on",
         kHolder,
         MSG_PORT_POWER,
         {1, 0, 0, 0},
         MSG_PORT_POWER_REPLY,
         4,
         0,
         0,
         {"23 3 8 2"}},
        {"power, not held", kOther, MSG_PORT_POWER, {1}, MSG_PORT_POWER_REPLY, 4, -19, 0, {}},
        {"power without its flag",
         kHolder,
         MSG_PORT_POWER,
         {},
         MSG_PORT_POWER_REPLY,
         4,
         -22,
         0,
         {}},
    };
    for (const Case& c : cases) {
        size_t before = hubRequests().size();
        send(c.connection, c.type, c.payload);
        const MessageHeader* r = waitReply(tag_);
        ASSERT_NE(r, nullptr) << c.name;
        EXPECT_EQ(r->type, c.replyType) << c.name;
        // packed fields: compared by value
        uint32_t address = r->deviceAddress.get(), length = r->payloadLength.get();
        EXPECT_EQ(address, kAddress) << c.name;
        ASSERT_EQ(length, c.replyLength) << c.name;
        EXPECT_EQ(status(r), c.status) << c.name;
        if (c.replyType == MSG_GET_PORT_STATUS_REPLY) {
            EXPECT_EQ(portStatus(r), c.portStatus) << c.name;
        }
        ports_.waitPortThreadsIdle();
        std::vector<std::string> all = hubRequests();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
                  c.sent)
            << c.name;
    }
    EXPECT_EQ(replies(), std::size(cases));
}

// The sender's requests queued behind its own slow one (a hub port at its
// time-out) while it lets the device go, unbound or bound by another client:
// each is answered -19 at its turn and never reaches the hub, which has
// seen only the slow one. The device's holder then has the port.
TEST_F(PortRequestsTest, QueuedRequestsOfASenderThatLostTheDeviceNeverReachTheHub) {
    struct Queued {
        uint8_t type;
        std::vector<uint8_t> payload;
        uint8_t replyType;
    } const queued[] = {
        {MSG_PORT_POWER, {0}, MSG_PORT_POWER_REPLY},
        {MSG_GET_PORT_STATUS, {}, MSG_GET_PORT_STATUS_REPLY},
        {MSG_PORT_POWER, {1}, MSG_PORT_POWER_REPLY},
    };
    DeviceRecord* d = testing::findListed(manager_.table(), kAddress);
    ASSERT_NE(d, nullptr);
    for (uint16_t next : {uint16_t{0}, kOther}) {
        SCOPED_TRACE(next == 0 ? "unbound" : "bound by another client");
        d->transfer->holderConnectionId.store(kHolder);
        size_t before = hubRequests().size();
        held_.hold(true);
        send(kHolder, MSG_GET_PORT_STATUS, {});
        const uint32_t slow = tag_;
        ASSERT_TRUE(waitFor([&] { return held_.waiting() == 1; }));
        for (const Queued& q : queued) send(kHolder, q.type, q.payload);
        // As an unbind (and the other client's bind) leave it.
        d->transfer->holderConnectionId.store(next);
        held_.hold(false);

        const MessageHeader* first = waitReply(slow);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(status(first), 4);
        for (uint32_t i = 0; i < std::size(queued); ++i) {
            const MessageHeader* r = waitReply(slow + 1 + i);
            ASSERT_NE(r, nullptr) << i;
            EXPECT_EQ(r->type, queued[i].replyType) << i;
            EXPECT_EQ(status(r), -19) << i;
            if (r->type == MSG_GET_PORT_STATUS_REPLY) {
                EXPECT_EQ(portStatus(r), 0) << i;
            }
        }
        ports_.waitPortThreadsIdle();
        std::vector<std::string> all = hubRequests();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
                  std::vector<std::string>{"a3 0 0 2"});
    }
    send(kOther, MSG_PORT_POWER, {0});
    const MessageHeader* r = waitReply(tag_);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(status(r), 0);
    ports_.waitPortThreadsIdle();
    EXPECT_EQ(hubRequests().back(), "23 1 8 2");
}

// A holder's burst at a hub port that does not answer: it holds one of the
// pool's threads and its queue, what is beyond is answered -19 at once
// without reaching the hub, and the rest is answered once the hub answers.
// Meanwhile another holder's requests run on the other threads, each pushing
// one of the burst's newest out of the full queue (answered -19) while the
// burst has more waiting.
TEST_F(PortRequestsTest, ABurstAtAHungPortHoldsOnlyItsOwnShare) {
    held_.hold(true);
    const uint32_t first = tag_ + 1;
    const int taken = kPortRequestThreadsEach + static_cast<int>(kPortRequestsWaiting);
    for (int i = 0; i < taken; ++i) {
        send(kHolder, i % 2 == 0 ? MSG_GET_PORT_STATUS : MSG_PORT_POWER, {1});
        // Its thread's first, taken off the queue before it fills.
        if (i == 0) {
            ASSERT_TRUE(waitFor([&] { return held_.waiting() == 1; }));
        }
    }
    EXPECT_EQ(replies(), 0u);

    for (uint8_t type : {MSG_GET_PORT_STATUS, MSG_PORT_POWER}) {
        send(kHolder, type, {1});
        const MessageHeader* r = reply(tag_);  // on this thread, before the call returned
        ASSERT_NE(r, nullptr) << int{type};
        EXPECT_EQ(status(r), -19);
        if (type == MSG_GET_PORT_STATUS) {
            EXPECT_EQ(portStatus(r), 0);
        }
    }
    EXPECT_EQ(held_.waiting(), kPortRequestThreadsEach);

    // The other holder, while the burst's hub port still does not answer.
    constexpr int kOthers = 16;
    const uint32_t firstOther = tag_ + 1;
    for (int i = 0; i < kOthers; ++i) send(kOther, MSG_GET_PORT_STATUS, {}, kOtherAddress);
    for (uint32_t tag = firstOther; tag < firstOther + kOthers; ++tag) {
        const MessageHeader* r = waitReply(tag);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(status(r), 4) << tag;
        EXPECT_EQ(portStatus(r), 0x0103) << tag;
    }
    EXPECT_EQ(held_.waiting(), kPortRequestThreadsEach);

    held_.hold(false);
    int pushedOut = 0;
    for (uint32_t tag = first; tag < first + static_cast<uint32_t>(taken); ++tag) {
        const MessageHeader* r = waitReply(tag);
        ASSERT_NE(r, nullptr);
        if (status(r) == -19) {
            ++pushedOut;
            // The newest go: everything after a pushed-out one went too.
            EXPECT_GE(tag, first + static_cast<uint32_t>(taken - kOthers)) << tag;
        } else {
            EXPECT_EQ(status(r), r->type == MSG_GET_PORT_STATUS_REPLY ? 4 : 0) << tag;
        }
    }
    EXPECT_LE(pushedOut, kOthers);
    ports_.waitPortThreadsIdle();
    EXPECT_EQ(replies(), static_cast<size_t>(taken) + 2 + kOthers);
    EXPECT_EQ(hubRequests().size(), static_cast<size_t>(taken - pushedOut + kOthers));
}

}  // namespace
}  // namespace kestrun
