// The two short roads of a connection: replies written by the thread that made
// them while nothing is queued before them, and requests handled on the
// receive thread while the dispatch thread is idle. Both must keep the order
// of the streams and every frame whole, whatever mix of roads a stream takes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/mutex.h"
#include "core/property_store.h"
#include "net/connection_list.h"
#include "net/dispatch.h"
#include "net/frame.h"
#include "net/tcp_transport.h"
#include "tests/support/emulator.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/proc_files.h"
#include "tests/support/wait.h"

namespace kestrun {
namespace {

// A loopback TCP connection, sv[0] the server's end. With buffer set, both
// ends keep that little in flight, so a large write stops part-way.
void tcpPair(int sv[2], int buffer = 0) {
    testing::LoopbackListener listener(1);
    ASSERT_TRUE(listener.ok());
    sv[1] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (buffer > 0) {
        ASSERT_EQ(setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer), 0);
    }
    ASSERT_EQ(connect(sv[1], listener.address(), listener.addressLength()), 0);
    sv[0] = listener.accept();
    ASSERT_GE(sv[0], 0);
    if (buffer > 0) {
        ASSERT_EQ(setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer), 0);
    }
}

// A connection on one end of a socket pair, in list so that sendMessage
// finds it; the test reads the other end.
class PairedConnection {
  public:
    PairedConnection(ConnectionList& list, uint16_t id, int buffer = 0) : list_(list) {
        tcpPair(sv_, buffer);
        connection_ = &list_.adopt(
            std::make_unique<Connection>(list_, id, new TcpTransport(sv_[0]), sockaddr_storage{}));
        connection_->startThreads();
        peer_ = std::make_unique<TcpTransport>(sv_[1]);
    }
    // As the removal does it, while senders may still be at work.
    ~PairedConnection() {
        Connection* c = connection_;
        c->stopThreads();
        list_.withConnection(c->id, [](Connection& x) { x.acceptsMessages = false; });
        c->dropQueuedMessages();
        list_.release(c).reset();
    }

    Transport& peer() { return *peer_; }
    // Bytes the client sent that the receive thread has not read yet.
    int unread() const {
        int n = -1;
        return ioctl(sv_[0], SIOCINQ, &n) == 0 ? n : -1;
    }
    void sendRequest(uint8_t type, uint32_t context0) {
        uint8_t frame[kFrameReserve + kMessageHeaderSize] = {};
        frame[4] = kMessageHeaderSize;
        auto* m = reinterpret_cast<MessageHeader*>(frame + kFrameReserve);
        m->type = type;
        m->context0.set(context0);
        ASSERT_EQ(send(sv_[1], frame, sizeof frame, 0), static_cast<ssize_t>(sizeof frame));
    }

  private:
    ConnectionList& list_;
    int sv_[2] = {-1, -1};
    Connection* connection_ = nullptr;
    std::unique_ptr<TcpTransport> peer_;
};

uint8_t patternByte(uint32_t sender, uint32_t seq, uint32_t i) {
    // Even sequence numbers compress (a tail then lies in the writer's own
    // buffer), odd ones do not (the tail lies in the message).
    if (seq % 2 == 0) return static_cast<uint8_t>(seq + sender);
    uint32_t x = (sender * 2654435761u) ^ (seq * 40503u) ^ (i * 2246822519u);
    return static_cast<uint8_t>(x ^ (x >> 13) ^ (x >> 24));
}

constexpr uint32_t kSizes[] = {0, 100, 5000, 70000, 200000, 300000, 1000};

TEST(ShortRoads, RepliesFromManyThreadsArriveWholeAndInOrder) {
    propertyStore().clear();
    constexpr uint16_t kId = 64990;
    constexpr uint32_t kSenders = 4, kEach = 120;
    NoConnectionEvents events;
    DispatchTable table;
    DetachedThreads detached;
    ConnectionList connections(events, table, detached);
    auto pair = std::make_unique<PairedConnection>(connections, kId, 16384);

    std::vector<std::thread> senders;
    for (uint32_t s = 0; s < kSenders; ++s) {
        senders.emplace_back([s, &connections] {
            for (uint32_t seq = 0; seq < kEach; ++seq) {
                uint32_t size = kSizes[(seq + s) % std::size(kSizes)];
                MessageHeader* m = allocMessage(MSG_ECHO_REPLY, size);
                m->context0.set(s);
                m->context1.set(seq);
                uint8_t* p = messagePayload(m);
                for (uint32_t i = 0; i < size; ++i) p[i] = patternByte(s, seq, i);
                connections.sendMessage(kId, MessagePtr(m));
            }
        });
    }
    // Nobody reads for a while: the stream fills, writes stop part-way and
    // leave tails, and later replies queue behind them.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    FrameReader reader;
    uint32_t next[kSenders] = {};
    for (uint32_t n = 0; n < kSenders * kEach; ++n) {
        MessagePtr m;
        ASSERT_EQ(reader.readFrame(pair->peer(), nullptr, &m), FrameResult::kMessage) << n;
        ASSERT_EQ(m->type, MSG_ECHO_REPLY);
        const uint32_t s = m->context0.get(), seq = m->context1.get();
        ASSERT_LT(s, kSenders);
        ASSERT_EQ(seq, next[s]) << "sender " << s << " out of order";
        ++next[s];
        const uint32_t size = kSizes[(seq + s) % std::size(kSizes)];
        ASSERT_EQ(m->payloadLength.get(), size);
        const uint8_t* p = messagePayload(m.get());
        for (uint32_t i = 0; i < size; ++i) {
            ASSERT_EQ(p[i], patternByte(s, seq, i)) << "sender " << s << " seq " << seq;
        }
    }
    for (std::thread& t : senders) t.join();

    // A removal while a reply is stuck part-way and senders keep going: it
    // waits for the writer's turn and frees what is left.
    std::atomic<bool> done{false};
    std::thread late([&] {
        for (uint32_t seq = 0; !done.load(); ++seq) {
            connections.sendMessage(
                kId, MessagePtr(allocMessage(MSG_ECHO_REPLY, kSizes[seq % std::size(kSizes)])));
        }
    });
    connections.sendMessage(kId, MessagePtr(allocMessage(MSG_ECHO_REPLY, 200000)));
    pair.reset();
    done.store(true);
    late.join();
}

// Random, or random halves each said twice, which LZ4 takes to about half:
// either way more than the stream holds.
void fillRandom(MessageHeader* m, uint32_t seed, bool halfRepeats) {
    std::mt19937 random(seed);
    uint8_t* p = messagePayload(m);
    for (uint32_t i = 0; i < m->payloadLength.get(); ++i) {
        p[i] = halfRepeats && i % 64 >= 32 ? p[i - 32] : static_cast<uint8_t>(random());
    }
}

TEST(ShortRoads, ATailLeftPartWayGoesOutBeforeWhatQueuedBehindIt) {
    propertyStore().clear();
    NoConnectionEvents events;
    DispatchTable table;
    DetachedThreads detached;
    ConnectionList connections(events, table, detached);
    for (bool compressible : {false, true}) {
        int sv[2];
        tcpPair(sv, 16384);
        // Its threads are not started yet: the writes below run in this
        // order, on this thread.
        Connection c(connections, 64992, new TcpTransport(sv[0]), sockaddr_storage{});
        MessagePtr sent[3];
        for (uint32_t i = 0; i < 3; ++i) {
            sent[i] = MessagePtr(allocMessage(MSG_ECHO_REPLY, 200000));
            sent[i]->context0.set(i);
            fillRandom(sent[i].get(), i, compressible);
        }
        MessageHeader* expected[3];
        for (uint32_t i = 0; i < 3; ++i) expected[i] = copyMessage(sent[i].get());

        ASSERT_EQ(c.offerTransmit(sent[0]), Connection::Offer::kWriteNow);
        c.writeNow(std::move(sent[0]));  // the stream takes part of it
        ASSERT_EQ(c.offerTransmit(sent[1]), Connection::Offer::kQueued) << compressible;
        ASSERT_EQ(c.offerTransmit(sent[2]), Connection::Offer::kQueued);
        EXPECT_FALSE(sent[1] || sent[2]);
        c.startThreads();

        TcpTransport peer(sv[1]);
        FrameReader reader;
        for (uint32_t i = 0; i < 3; ++i) {
            MessagePtr m;
            ASSERT_EQ(reader.readFrame(peer, nullptr, &m), FrameResult::kMessage);
            EXPECT_EQ(m->context0.get(), i);
            ASSERT_EQ(messageSize(m.get()), messageSize(expected[i]));
            EXPECT_EQ(memcmp(m.get(), expected[i], messageSize(m.get())), 0)
                << "message " << i << ", compressible " << compressible;
        }
        c.stopThreads();
        c.dropQueuedMessages();
        for (MessageHeader* m : expected) freeMessage(m);
    }
}

// Messages in storage of their own (not a plain block), as mapped replies
// are: each must come back here exactly once, never reach free().
class HookedMessages final : public MessageReleaser {
  public:
    MessagePtr build(uint32_t payloadLength, uint32_t tag) {
        auto block =
            std::make_unique<uint8_t[]>(kFrameReserve + kMessageHeaderSize + payloadLength);
        MessageHeader request = {};
        request.context0.set(tag);
        MessageHeader* m = placeReply(block.get(), &request, MSG_ECHO_REPLY, payloadLength, 0);
        fillRandom(m, tag, false);
        MutexLock l(&mu_);
        blocks_.emplace(m, std::move(block));
        ++built_;
        return MessagePtr(m, this);
    }
    void releaseMessage(MessageHeader* m) override {
        MutexLock l(&mu_);
        if (blocks_.erase(m) == 0) ++unknown_;
    }
    size_t outstanding() {
        MutexLock l(&mu_);
        return blocks_.size();
    }
    size_t built() {
        MutexLock l(&mu_);
        return built_;
    }
    size_t unknown() {
        MutexLock l(&mu_);
        return unknown_;
    }

  private:
    Mutex mu_;
    std::map<MessageHeader*, std::unique_ptr<uint8_t[]>> blocks_ GUARDED_BY(mu_);
    size_t built_ GUARDED_BY(mu_) = 0;
    size_t unknown_ GUARDED_BY(mu_) = 0;  // released twice, or never built
};

TEST(ShortRoads, EveryMessageLeavesOnceThroughItsOwnHook) {
    propertyStore().clear();
    constexpr uint16_t kId = 64993;
    HookedMessages hooked;
    NoConnectionEvents events;
    DispatchTable table;
    DetachedThreads detached;
    ConnectionList connections(events, table, detached);
    auto pair = std::make_unique<PairedConnection>(connections, kId, 16384);

    // Written at once by the sender, queued behind one another, or left
    // part-way as a tail: the transmit thread releases each once written.
    constexpr uint32_t kCount = 60;
    std::thread sender([&] {
        for (uint32_t i = 0; i < kCount; ++i) {
            connections.sendMessage(kId, hooked.build(kSizes[i % std::size(kSizes)], i));
        }
    });
    FrameReader reader;
    for (uint32_t i = 0; i < kCount; ++i) {
        MessagePtr m;
        ASSERT_EQ(reader.readFrame(pair->peer(), nullptr, &m), FrameResult::kMessage) << i;
        EXPECT_EQ(m->context0.get(), i);
    }
    sender.join();
    EXPECT_TRUE(testing::waitFor([&] { return hooked.outstanding() == 0; }));

    // Nobody reads: more than the stream holds stays queued (or in the
    // transmit thread's failed write) for the removal.
    for (uint32_t i = 0; i < 8; ++i) connections.sendMessage(kId, hooked.build(200000, 100 + i));
    EXPECT_GT(hooked.outstanding(), 0u);
    pair.reset();
    EXPECT_EQ(hooked.outstanding(), 0u);

    // Refused for want of a connection, and a broadcast's original after
    // its copies.
    connections.sendMessage(60001, hooked.build(10, 200));
    connections.broadcastMessage(hooked.build(10, 201));
    EXPECT_EQ(hooked.outstanding(), 0u);
    EXPECT_EQ(hooked.built(), kCount + 10);
    EXPECT_EQ(hooked.unknown(), 0u);
}

// A reply whose release holds the thread that releases it until the test
// lets it go, and tells which thread that was.
class HeldRelease final : public MessageReleaser {
  public:
    MessagePtr build() {
        MessageHeader request = {};
        MessageHeader* m = placeReply(block_, &request, MSG_ECHO_REPLY, 16, 0);
        return MessagePtr(m, this);
    }
    void releaseMessage(MessageHeader*) override {
        std::unique_lock<std::mutex> l(mu_);
        releasedOn_ = std::this_thread::get_id();
        entered_ = true;
        changed_.notify_all();
        changed_.wait(l, [this] { return letGo_; });
    }
    // The thread the release runs on, once it has begun.
    std::thread::id waitEntered() {
        std::unique_lock<std::mutex> l(mu_);
        changed_.wait(l, [this] { return entered_; });
        return releasedOn_;
    }
    void letGo() {
        std::lock_guard<std::mutex> l(mu_);
        letGo_ = true;
        changed_.notify_all();
    }

  private:
    alignas(8) uint8_t block_[kFrameReserve + kMessageHeaderSize + 16] = {};
    std::mutex mu_;
    std::condition_variable changed_;
    bool entered_ = false, letGo_ = false;
    std::thread::id releasedOn_;
};

// A sender that wrote its reply itself releases it after giving the write
// turn back, when nothing keeps the connection any more: the removal may
// free the record meanwhile, and the sender must not touch it again.
TEST(ShortRoads, ASenderTouchesNothingOfARecordRemovedBehindItsRelease) {
    propertyStore().clear();
    constexpr uint16_t kId = 64994;
    NoConnectionEvents events;
    DispatchTable table;
    DetachedThreads detached;
    ConnectionList connections(events, table, detached);
    auto pair = std::make_unique<PairedConnection>(connections, kId);
    HeldRelease held;
    std::thread sender([&] { connections.sendMessage(kId, held.build()); });
    const std::thread::id releasedOn = held.waitEntered();
    if (releasedOn != sender.get_id()) {
        // Left to the transmit thread: the removal would wait for it.
        held.letGo();
        sender.join();
        FAIL() << "the reply did not take the short road";
    }
    pair.reset();  // the removal, while the sender is inside the release
    held.letGo();
    sender.join();
    EXPECT_EQ(connections.count(), 0u);
}

// The system call that this process's thread of that name is blocked in, as
// /proc tells; -1 while it runs (or when there is no such thread).
long blockedIn(const std::string& name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string comm, call;
        if (testing::readProcFile(task.path() / "comm", &comm) != 1 || comm != name + "\n") {
            continue;
        }
        if (testing::readProcFile(task.path() / "syscall", &call) != 1) return -1;
        char* end = nullptr;
        const long number = strtol(call.c_str(), &end, 10);
        return end != call.c_str() ? number : -1;
    }
    return -1;
}

// A waiting handler and one that never waits, for types nobody else uses.
constexpr uint8_t kWaitingType = 250, kQuickType = 251;
std::mutex gMu;
std::condition_variable gChanged;
bool gRelease = false;
std::vector<std::string> gRuns;

void waitingHandler(void*, uint16_t, MessagePtr&) {
    std::unique_lock<std::mutex> l(gMu);
    gChanged.wait(l, [] { return gRelease; });
    gRuns.push_back("waiting");
    gChanged.notify_all();
}

void quickHandler(void*, uint16_t, MessagePtr& m) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard<std::mutex> l(gMu);
    gRuns.push_back("quick " + std::to_string(m->context0.get()) + " on " + name);
    gChanged.notify_all();
}

TEST(ShortRoads, ARequestBehindAWaitingHandlerWaitsForIt) {
    if (testing::underEmulator()) {
        GTEST_SKIP() << "qemu-user: /proc shows the emulator's host system calls, not the target's";
    }
    gRelease = false;
    gRuns.clear();
    DispatchTable table;
    table.set(kWaitingType, waitingHandler);
    table.setNeverWaiting(kQuickType, quickHandler);
    constexpr uint16_t kId = 64991;
    NoConnectionEvents events;
    DetachedThreads detached;
    ConnectionList connections(events, table, detached);
    const std::string rx = "rx" + std::to_string(kId), dispatch = "msgRx" + std::to_string(kId);
    {
        PairedConnection pair(connections, kId);
        pair.sendRequest(kWaitingType, 0);
        pair.sendRequest(kQuickType, 1);
        // The receive thread has taken both requests off the socket and waits
        // in a read for a third while the first one waits on the dispatch
        // thread: it reads only when what it read ahead is used up, so the
        // second one has been dealt with. (Released whatever the wait found:
        // the connection's end joins the dispatch thread.)
        EXPECT_TRUE(
            testing::waitFor([&] { return pair.unread() == 0 && blockedIn(rx) == SYS_recvfrom; }));
        {
            std::unique_lock<std::mutex> l(gMu);
            EXPECT_TRUE(gRuns.empty()) << gRuns.front();
            gRelease = true;
            gChanged.notify_all();
            gChanged.wait(l, [] { return gRuns.size() == 2; });
        }
        // With the dispatch thread idle the receive thread runs it itself.
        // The dispatch thread counts a message as handled only after its
        // handler has returned, so a request sent at once may still find it
        // busy: sent once it waits, the short road must be taken (waiting on
        // a lock instead, it may be busy still: then the next one).
        const std::string onRx = " on " + rx;
        bool ranOnRx = false;
        for (uint32_t tag = 2; tag < 200 && !ranOnRx; ++tag) {
            ASSERT_TRUE(testing::waitFor([&] { return blockedIn(dispatch) == SYS_futex; }));
            pair.sendRequest(kQuickType, tag);
            std::unique_lock<std::mutex> l(gMu);
            gChanged.wait(l, [&] { return gRuns.size() == tag + 1; });
            ranOnRx = gRuns.back() == "quick " + std::to_string(tag) + onRx;
        }
        EXPECT_TRUE(ranOnRx) << gRuns.back();
    }
    ASSERT_GE(gRuns.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(gRuns.begin(), gRuns.begin() + 2),
              (std::vector<std::string>{"waiting", "quick 1 on " + dispatch}));
    table.set(kWaitingType, nullptr);
    table.set(kQuickType, nullptr);
}

}  // namespace
}  // namespace kestrun
