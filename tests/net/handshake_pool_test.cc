// The handshake pool's choices on a clock the test moves, with transports
// whose handshakes wait until the test lets them end: which newcomer is
// taken, which handshake gives way, and which addresses are held back.
#include "net/handshake_pool.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/connection_events.h"
#include "net/connection_list.h"
#include "net/detached_threads.h"
#include "net/dispatch.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

namespace kestrun {
namespace {

using namespace std::chrono_literals;
using namespace kestrun::testing;
using Clock = HandshakePool::Clock;

Clock::time_point gNow;
Clock::time_point fakeNow() {
    return gNow;
}

// What the test knows of one transport, kept after the pool freed it.
struct Peer {
    std::string from;
    size_t heard = 0;
    bool shut = false;
    bool freed = false;
    bool fails = false;  // the handshake fails now
};

class Handshakes {
  public:
    std::mutex mu;
    std::condition_variable changed;
    bool released = false;
    std::vector<std::unique_ptr<Peer>> peers;
};

// A handshake that waits for the test (or, when endsWhenShut, for a cut)
// and then fails.
class FakeTransport final : public Transport {
  public:
    FakeTransport(Handshakes& h, Peer& p, bool endsWhenShut)
        : h_(h), p_(p), endsWhenShut_(endsWhenShut) {}
    ~FakeTransport() override {
        std::lock_guard<std::mutex> l(h_.mu);
        p_.freed = true;
        h_.changed.notify_all();
    }
    int setNoDelay() override { return 0; }
    void shutdown() override {
        std::lock_guard<std::mutex> l(h_.mu);
        p_.shut = true;
        h_.changed.notify_all();
    }
    int getSockName(sockaddr*, socklen_t*) override { return -1; }
    int handshake() override {
        std::unique_lock<std::mutex> l(h_.mu);
        h_.changed.wait(l, [&] { return h_.released || p_.fails || (endsWhenShut_ && p_.shut); });
        return 0;
    }
    size_t heardBytes() const override {
        std::lock_guard<std::mutex> l(h_.mu);
        return p_.heard;
    }
    int read(void*, size_t) override { return 0; }
    int write(const void*, size_t, bool) override { return 0; }
    void close() override {}
    const char* describe(char* buf, size_t size) override {
        if (size > 0) buf[0] = '\0';
        return buf;
    }

  private:
    Handshakes& h_;
    Peer& p_;
    const bool endsWhenShut_;
};

class HandshakePoolTest : public ::testing::Test {
  protected:
    void SetUp() override { gNow = Clock::time_point{} + 1000s; }
    void TearDown() override {
        {
            std::lock_guard<std::mutex> l(h_.mu);
            h_.released = true;
            h_.changed.notify_all();
        }
        pool_.join();
    }
    // A newcomer from the IPv4 address from; its index in peers.
    size_t submit(const std::string& from, bool endsWhenShut = true) {
        Peer* p;
        {
            std::lock_guard<std::mutex> l(h_.mu);
            h_.peers.push_back(std::make_unique<Peer>());
            p = h_.peers.back().get();
            p->from = from;
        }
        sockaddr_storage peer{};
        auto* in = reinterpret_cast<sockaddr_in*>(&peer);
        in->sin_family = AF_INET;
        EXPECT_EQ(inet_pton(AF_INET, from.c_str(), &in->sin_addr), 1);
        pool_.submit(new FakeTransport(h_, *p, endsWhenShut), peer);
        return h_.peers.size() - 1;
    }
    // Fills every place, kMaxPerAddress from each of 10.0.0.1 on.
    void fill(bool endsWhenShut = true) {
        const size_t before = shutCount();
        for (size_t i = 0; i < HandshakePool::kMaxHandshakes; ++i) {
            submit("10.0.0." + std::to_string(1 + i / HandshakePool::kMaxPerAddress), endsWhenShut);
        }
        ASSERT_EQ(shutCount(), before);
    }
    bool shut(size_t i) {
        std::lock_guard<std::mutex> l(h_.mu);
        return h_.peers[i]->shut;
    }
    size_t shutCount() {
        std::lock_guard<std::mutex> l(h_.mu);
        size_t n = 0;
        for (const auto& p : h_.peers) n += p->shut ? 1 : 0;
        return n;
    }
    void setHeard(size_t from, size_t to, size_t heard) {
        std::lock_guard<std::mutex> l(h_.mu);
        for (size_t i = from; i < to; ++i) h_.peers[i]->heard = heard;
    }
    LogCapture log_;
    NoConnectionEvents events_;
    DispatchTable table_;
    DetachedThreads detached_;
    ConnectionList connections_{events_, table_, detached_};
    Handshakes h_;
    HandshakePool pool_{"testHandshake", connections_, fakeNow};
};

// A fresh handshake is kept whatever it has heard; past the grace one that
// heard little gives way, one under way only once it is stalled; and the
// choice goes by address, bytes heard and age.
TEST_F(HandshakePoolTest, FreshHandshakesAreKeptAndTheStalestGiveWay) {
    fill();
    // Half of the places have heard a whole hello.
    setHeard(0, HandshakePool::kMaxHandshakes / 2, 300);
    gNow += HandshakePool::kGrace - 1ms;
    size_t early = submit("10.0.1.1");
    EXPECT_TRUE(shut(early)) << "every handshake is fresh: the newcomer goes";
    EXPECT_EQ(shutCount(), 1u);
    EXPECT_TRUE(
        log_.contains("32 SSL handshakes in progress: refusing a new client from 10.0.1.1"));

    gNow += 1ms;
    size_t first = submit("10.0.1.1");
    EXPECT_FALSE(shut(first));
    // The oldest that heard little, not one under way.
    EXPECT_TRUE(shut(HandshakePool::kMaxHandshakes / 2));
    EXPECT_TRUE(log_.contains("the one with 10.0.0.3, the stalest, gives way to a new client"));
    // The newcomer itself is fresh now: the next goes for another one.
    size_t second = submit("10.0.1.2");
    EXPECT_FALSE(shut(second));
    EXPECT_FALSE(shut(first));
    EXPECT_TRUE(shut(HandshakePool::kMaxHandshakes / 2 + 1));

    // Those under way stay until they are stalled.
    for (size_t i = HandshakePool::kMaxHandshakes / 2 + 2; i < HandshakePool::kMaxHandshakes; ++i) {
        submit("10.0.2." + std::to_string(i));
    }
    const size_t before = shutCount();
    size_t refused = submit("10.0.3.1");
    EXPECT_TRUE(shut(refused));
    EXPECT_EQ(shutCount(), before + 1);
    gNow += HandshakePool::kStalledAfter - HandshakePool::kGrace;
    size_t taken = submit("10.0.3.2");
    EXPECT_FALSE(shut(taken));
    EXPECT_TRUE(shut(0)) << "the oldest of those under way";
}

// An address whose handshakes were cut or failed is refused while the pool
// is busy, for a time that doubles with each strike; its fresh handshakes
// give way to a newcomer without a record; strikes are forgotten in time;
// an idle pool takes anybody.
TEST_F(HandshakePoolTest, CutAndFailedAddressesAreHeldBackForAGrowingTime) {
    fill();
    gNow += HandshakePool::kGrace;
    // 10.0.0.1's oldest gives way: its first strike. Each time it comes back
    // after its penalty, its newcomer takes the place of one of its own
    // (the worst record goes first): another strike, a penalty twice as long.
    submit("10.0.9.1");
    ASSERT_TRUE(shut(0));
    for (auto penalty : {1s, 2s, 4s}) {
        SCOPED_TRACE(penalty.count());
        EXPECT_TRUE(shut(submit("10.0.0.1"))) << "penalised at once";
        gNow += penalty - 1ms;
        EXPECT_TRUE(shut(submit("10.0.0.1"))) << "penalised until the end";
        gNow += 1ms;
        EXPECT_FALSE(shut(submit("10.0.0.1")));
    }
    EXPECT_TRUE(log_.contains(
        "refusing an SSL client from 10.0.0.1: handshakes from its address failed or gave way "
        "lately"));

    // Past its penalty 10.0.0.1 has a record still: its fresh handshake gives
    // way to a newcomer without one, while the fresh ones of others stay.
    gNow += 8s;
    size_t dirty = submit("10.0.0.1");
    ASSERT_FALSE(shut(dirty));
    // The others under way: of 10.0.0.1's, the fresh one has heard least.
    for (size_t i = 0; i < dirty; ++i) setHeard(i, i + 1, 300);
    size_t clean = submit("10.0.9.2");
    EXPECT_FALSE(shut(clean));
    EXPECT_TRUE(shut(dirty)) << "the newest handshake, but no grace with that record";

    // Six strikes, forgotten one a decay interval: a strike after them is a
    // first one again.
    gNow += 6 * HandshakePool::kStrikeDecay;
    size_t later = submit("10.0.0.1");
    ASSERT_FALSE(shut(later));
    {
        std::lock_guard<std::mutex> l(h_.mu);
        h_.peers[later]->fails = true;
        h_.changed.notify_all();
    }
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> l(h_.mu);
        return h_.peers[later]->freed;
    }));
    EXPECT_TRUE(shut(submit("10.0.0.1"))) << "its failed handshake is a strike";
    gNow += HandshakePool::kFirstPenalty;
    EXPECT_FALSE(shut(submit("10.0.0.1")));

    // Penalties hold only while handshakes compete: with the pool idle,
    // an address struck a moment ago is taken.
    {
        std::lock_guard<std::mutex> l(h_.mu);
        h_.released = true;
        h_.changed.notify_all();
    }
    pool_.join();
    {
        std::lock_guard<std::mutex> l(h_.mu);
        h_.released = false;
    }
    EXPECT_FALSE(shut(submit("10.0.0.1")));
    for (size_t i = 1; i < HandshakePool::kPenaltyFrom; ++i) submit("10.0.7." + std::to_string(i));
    EXPECT_TRUE(shut(submit("10.0.0.1"))) << "the pool is busy again";
}

// However long a handshake takes, a newcomer whose address has a worse
// record never takes its place: a client slowed by a loaded host is not
// cut by the peers that come back when cut.
TEST_F(HandshakePoolTest, AWorseRecordNeverTakesThePlaceOfABetterOne) {
    const size_t failing = submit("10.0.5.1");
    {
        std::lock_guard<std::mutex> l(h_.mu);
        h_.peers[failing]->fails = true;
        h_.changed.notify_all();
    }
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> l(h_.mu);
        return h_.peers[failing]->freed;
    }));
    fill();
    gNow += HandshakePool::kFirstPenalty + HandshakePool::kStalledAfter;
    const size_t before = shutCount();
    EXPECT_TRUE(shut(submit("10.0.5.1"))) << "past its penalty, but every holder has none";
    EXPECT_EQ(shutCount(), before + 1);
    EXPECT_FALSE(shut(submit("10.0.6.1"))) << "a newcomer without a record takes a stale place";
    EXPECT_EQ(shutCount(), before + 2);
}

// With every thread busy (handshakes that gave way still ending), a newcomer
// is refused without cutting anybody: otherwise both would go.
TEST_F(HandshakePoolTest, NobodyGivesWayWithoutAThreadForTheNewcomer) {
    fill(false);
    gNow += HandshakePool::kGrace;
    for (size_t i = 0; i < HandshakePool::kMaxThreads - HandshakePool::kMaxHandshakes; ++i) {
        EXPECT_FALSE(shut(submit("10.0.1." + std::to_string(1 + i / 4), false)));
    }
    ASSERT_EQ(shutCount(), HandshakePool::kMaxHandshakes) << "each newcomer took a place";
    gNow += HandshakePool::kGrace;
    size_t last = submit("10.0.2.1", false);
    EXPECT_TRUE(shut(last));
    EXPECT_EQ(shutCount(), HandshakePool::kMaxHandshakes + 1) << "and nobody else went";
}

}  // namespace
}  // namespace kestrun
