// The total of what all connections' queues hold: the bounds a machine's
// memory gives, and which connection goes when the total is passed.
#include "net/queue_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/mutex.h"
#include "net/connection.h"
#include "tests/support/log_capture.h"
#include "tests/support/sysroot_fixture.h"
#include "tests/support/wait.h"

namespace kestrun {
namespace {

using testing::LogCapture;
using testing::SysRootFixture;
using testing::waitFor;

constexpr size_t kMiB = size_t{1} << 20;

TEST(QueueBoundsTest, FittedToTheMachine) {
    struct Case {
        uint64_t memory;
        size_t total, transmit, dispatch, message;
    };
    const size_t kMaxFrame = 52428800;
    const Case cases[] = {
        {uint64_t{23} << 30, 1024 * kMiB, 64 * kMiB, 8 * kMiB, kMaxFrame},  // capped at 1 GiB
        {uint64_t{2} << 30, 256 * kMiB, 64 * kMiB, 8 * kMiB, kMaxFrame},    // the bounds of old
        {uint64_t{512} << 20, 64 * kMiB, 16 * kMiB, 2 * kMiB, 16 * kMiB},   // shrunk with the total
        {uint64_t{256} << 20, 32 * kMiB, 8 * kMiB, kMiB, 8 * kMiB},         // a small router
        {uint64_t{16} << 20, 8 * kMiB, 2 * kMiB, kMiB / 4, 2 * kMiB},       // the least total
        {0, 1024 * kMiB, 64 * kMiB, 8 * kMiB, kMaxFrame},                   // memory unknown
    };
    for (const Case& c : cases) {
        QueueBounds b = QueueBudget::boundsForMemory(c.memory);
        EXPECT_EQ(b.total, c.total) << c.memory;
        EXPECT_EQ(b.transmit, c.transmit) << c.memory;
        EXPECT_EQ(b.dispatch, c.dispatch) << c.memory;
        EXPECT_EQ(b.message, c.message) << c.memory;
    }
}

TEST(QueueBoundsTest, MemoryIsMemTotalOrTheCgroupLimitWhenLower) {
    constexpr const char* kService = "/system.slice/kestrund.service";
    const std::string v2 = std::string("/sys/fs/cgroup") + kService + "/memory.max";
    const std::string v1 =
        std::string("/sys/fs/cgroup/memory") + kService + "/memory.limit_in_bytes";
    struct Case {
        const char* name;
        const char* cgroups;  // /proc/self/cgroup
        const char* v2Limit;  // nullptr: no such file
        const char* v1Limit;
        uint64_t memory;
    };
    const Case cases[] = {
        {"v2, no file", "0::/system.slice/kestrund.service\n", nullptr, nullptr,
         uint64_t{256} << 20},
        {"v2, max", "0::/system.slice/kestrund.service\n", "max\n", nullptr, uint64_t{256} << 20},
        {"v2, 64 MiB", "0::/system.slice/kestrund.service\n", "67108864\n", nullptr,
         uint64_t{64} << 20},
        {"v2, above the machine's", "0::/system.slice/kestrund.service\n", "1073741824\n", nullptr,
         uint64_t{256} << 20},
        {"v1, 128 MiB", "4:memory:/system.slice/kestrund.service\n1:name=systemd:/x\n", nullptr,
         "134217728\n", uint64_t{128} << 20},
        {"v1 among other controllers", "7:cpu,memory,pids:/system.slice/kestrund.service\n",
         nullptr, "67108864\n", uint64_t{64} << 20},
        {"v1 without a limit", "4:memory:/system.slice/kestrund.service\n", nullptr,
         "9223372036854771712\n", uint64_t{256} << 20},
        {"hybrid: the lower",
         "4:memory:/system.slice/kestrund.service\n0::/system.slice/kestrund.service\n", "max\n",
         "100663296\n", uint64_t{96} << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SysRootFixture root;
        root.write("/proc/meminfo", "MemTotal:         262144 kB\nMemFree:    1000 kB\n");
        root.write("/proc/self/cgroup", c.cgroups);
        if (c.v2Limit != nullptr) root.write(v2, c.v2Limit);
        if (c.v1Limit != nullptr) root.write(v1, c.v1Limit);
        EXPECT_EQ(QueueBudget::machineMemory(), c.memory);
    }
}

int64_t gNow = 0;
int64_t fakeNow() {
    return gNow;
}

// A budget of 1,000 bytes (250 for one connection) on a clock the test moves,
// and connections 1, 2, ... whose removal reasons the test reads.
class QueueBudgetTest : public ::testing::Test {
  protected:
    void SetUp() override { gNow = 100000; }
    QueueBudget::Share& share() {
        auto* reason = reasons_.emplace_back(std::make_unique<std::atomic<const char*>>()).get();
        shares_.push_back(
            std::make_unique<QueueBudget::Share>(budget_, static_cast<uint16_t>(shares_.size() + 1),
                                                 [reason](const char* r) { reason->store(r); }));
        return *shares_.back();
    }
    // Fills a share with size bytes, in messages of at most 100.
    void fill(QueueBudget::Share& s, size_t size) {
        for (; size > 0; size -= std::min<size_t>(size, 100)) {
            ASSERT_TRUE(s.reserve(std::min<size_t>(size, 100)));
        }
    }
    const char* reason(size_t connection) { return reasons_[connection - 1]->load(); }

    QueueBudget budget_{QueueBounds{1000, 250, 50, 250}, fakeNow};
    std::vector<std::unique_ptr<std::atomic<const char*>>> reasons_;
    std::vector<std::unique_ptr<QueueBudget::Share>> shares_;
};

TEST_F(QueueBudgetTest, OwnBoundRefusesPastItAndNoMessageIsLargerThanIt) {
    LogCapture log;
    QueueBudget::Share& keep = share();
    EXPECT_FALSE(keep.reserve(251, QueueBudget::Overflow::kKeep));  // alone, above the bound
    EXPECT_TRUE(keep.reserve(250));                                 // alone, the whole bound
    EXPECT_FALSE(keep.reserve(1, QueueBudget::Overflow::kKeep));
    EXPECT_FALSE(keep.condemned());
    keep.release(250);
    QueueBudget::Share& remove = share();
    fill(remove, 250);
    EXPECT_FALSE(remove.reserve(1));
    EXPECT_TRUE(remove.condemned());
    EXPECT_STREQ(reason(2), "transmit queue full");
    EXPECT_TRUE(log.contains("Warning, connection 2 does not read: 250 bytes wait to be sent\n"))
        << log.text();
    // Condemned, it takes nothing, however little it holds.
    remove.release(250);
    EXPECT_FALSE(remove.reserve(1));
    EXPECT_EQ(budget_.held(), 0u);
}

TEST_F(QueueBudgetTest, PastTheTotalTheLargestThatDoesNotReadGoes) {
    LogCapture log;
    QueueBudget::Share& reader = share();
    QueueBudget::Share& small = share();
    QueueBudget::Share& large = share();
    QueueBudget::Share& late = share();
    fill(reader, 150);
    fill(small, 200);
    fill(large, 240);
    QueueBudget::Share& receiving = share();
    receiving.takeReceived(400);
    // Nothing written to small and large for as long as the stall.
    gNow += QueueBudget::kStallMs;
    reader.progress();
    // The reader's message passes the total: it is queued all the same, and
    // the largest holder that does not read is condemned.
    EXPECT_TRUE(reader.reserve(20));
    EXPECT_FALSE(reader.condemned());
    EXPECT_TRUE(large.condemned());
    EXPECT_FALSE(small.condemned());
    EXPECT_STREQ(reason(3), "transmit queue full");
    EXPECT_TRUE(
        log.contains("Warning, connection 3 does not read: 240 bytes wait to be sent, the "
                     "most while all connections hold 1010 of 1000"))
        << log.text();
    // While what the condemned hold covers the excess, nobody else goes.
    EXPECT_TRUE(late.reserve(100));
    EXPECT_TRUE(late.reserve(100));
    EXPECT_FALSE(small.condemned());
    EXPECT_EQ(budget_.held(), 1210u);
    // Past that, the next largest that does not read goes, and is refused
    // when it is the one that asked.
    gNow += QueueBudget::kStallMs;
    reader.progress();
    EXPECT_FALSE(late.reserve(50));
    EXPECT_TRUE(late.condemned());
    EXPECT_FALSE(small.condemned());
    EXPECT_FALSE(reader.condemned());
    EXPECT_EQ(budget_.held(), 1210u);
    receiving.releaseReceived(400);
}

TEST_F(QueueBudgetTest, PastTheTotalNoClientThatReadsIsTouched) {
    QueueBudget::Share& a = share();
    QueueBudget::Share& b = share();
    fill(a, 200);
    fill(b, 240);
    QueueBudget::Share& receiving = share();
    receiving.takeReceived(560);
    // a wrote a moment ago; b's bytes began to wait less than a stall ago.
    gNow += QueueBudget::kStallMs - 1;
    a.progress();
    EXPECT_TRUE(b.reserve(10));
    EXPECT_TRUE(a.reserve(10));
    EXPECT_FALSE(a.condemned());
    EXPECT_FALSE(b.condemned());
    // A stall later b has taken nothing: it goes at the next message.
    gNow += 1;
    a.progress();
    EXPECT_TRUE(a.reserve(10));
    EXPECT_TRUE(b.condemned());
    EXPECT_FALSE(a.condemned());
    receiving.releaseReceived(560);
}

TEST_F(QueueBudgetTest, PastTheTotalAShareAboveItsPartQueuesNothingMore) {
    QueueBudget::Share& a = share();
    QueueBudget::Share& b = share();
    QueueBudget::Share& c = share();
    for (QueueBudget::Share* s : {&a, &b, &c}) s->takeReceived(300);
    // Within the total every share may take more, whatever it holds.
    EXPECT_TRUE(a.mayReceive(100));
    EXPECT_FALSE(a.overShare());
    a.takeReceived(150);
    // 1050 of 1000: a part is 1000 over the three that hold bytes.
    EXPECT_TRUE(a.overShare());
    EXPECT_FALSE(a.mayReceive(1));
    EXPECT_FALSE(b.overShare());
    EXPECT_TRUE(b.mayReceive(33));
    EXPECT_FALSE(b.mayReceive(34));
    // What others forward to it is refused; its own replies still queue,
    // and nobody is condemned for it.
    EXPECT_FALSE(a.reserve(10, QueueBudget::Overflow::kKeep));
    EXPECT_TRUE(a.reserve(10));
    EXPECT_TRUE(b.reserve(20, QueueBudget::Overflow::kKeep));
    EXPECT_FALSE(a.condemned());
    // Drained below its part, it goes on.
    a.release(10);
    a.releaseReceived(150);
    EXPECT_FALSE(a.overShare());
    EXPECT_TRUE(a.mayReceive(1));
    b.release(20);
    for (QueueBudget::Share* s : {&a, &b, &c}) s->releaseReceived(300);
    EXPECT_EQ(budget_.held(), 0u);
}

TEST(QueueBudgetFoldTest, SmallMessagesLeaveTheTotalAlone) {
    // A 16 MiB total folds in steps of 16 KiB.
    QueueBudget budget(QueueBounds{16 << 20, 4 << 20, 512 << 10, 4 << 20});
    ASSERT_EQ(budget.foldStep(), size_t{16} << 10);
    QueueBudget::Share s(budget, 1, [](const char*) {});
    struct Step {
        long change;  // bytes received (+) or handled (-)
        size_t held;  // the total after it
    } steps[] = {{200, 0}, {-200, 0}, {16383, 0}, {1, 16384}, {40000, 49152}, {-40001, 0}};
    for (const Step& step : steps) {
        if (step.change > 0) {
            s.takeReceived(static_cast<size_t>(step.change));
        } else {
            s.releaseReceived(static_cast<size_t>(-step.change));
        }
        EXPECT_EQ(budget.held(), step.held) << step.change;
    }
}

TEST(QueueBudgetRemovalTest, ACondemnedConnectionKeepsTheFirstReasonAndWakesItsWatchdog) {
    struct Case {
        const char* earlier;  // a reason asked before
        const char* kept;
    } cases[] = {{nullptr, "transmit queue full"},
                 {"remotely disconnected", "remotely disconnected"}};
    for (const Case& c : cases) {
        QueueBudget budget(QueueBounds{1000, 250, 50, 250});
        KeepAlive keepAlive;
        QueueBudget::Share s(budget, 1, [&keepAlive](const char* r) { keepAlive.askRemoval(r); });
        if (c.earlier != nullptr) keepAlive.askRemoval(c.earlier);
        // The watchdog as a connection has it: asleep until a removal is wanted.
        std::atomic<const char*> seen{nullptr};
        std::atomic<bool> returned{false};
        std::thread watchdog([&] {
            seen = keepAlive.waitForRemoval();
            returned = true;
        });
        EXPECT_TRUE(s.reserve(250));
        EXPECT_FALSE(s.reserve(1));
        EXPECT_TRUE(s.condemned());
        EXPECT_TRUE(waitFor([&] { return returned.load(); }, std::chrono::seconds(10)))
            << "the condemned connection's watchdog slept on";
        keepAlive.stop();
        watchdog.join();
        EXPECT_STREQ(seen.load(), c.kept);
        EXPECT_STREQ(keepAlive.removalReason.load(), c.kept);
        s.release(250);
    }
}

// A receive side as a connection has it: a thread that waits under its own
// lock until its share may take a body, woken by the share.
class Receiver {
  public:
    explicit Receiver(QueueBudget::Share& share) : share_(share) {
        share_.setWake([this] {
            MutexLock l(&mu_);
            room_.signalAll();
        });
    }
    ~Receiver() { join(); }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    void take(size_t bytes) {
        thread_ = std::thread([this, bytes] {
            MutexLock l(&mu_);
            bool registered = false;
            while (!share_.mayReceive(bytes)) {
                if (!registered) {
                    share_.beginWait();
                    registered = true;
                    continue;
                }
                waiting_ = true;
                room_.wait(&mu_);
            }
            if (registered) share_.endWait();
            share_.takeReceived(bytes);
            taken_ = true;
        });
    }
    bool taken() {
        MutexLock l(&mu_);
        return taken_;
    }
    // It waits on the share (and is woken only by it).
    bool waiting() {
        MutexLock l(&mu_);
        return waiting_;
    }

  private:
    QueueBudget::Share& share_;
    Mutex mu_;
    CondVar room_{&mu_};
    bool taken_ GUARDED_BY(mu_) = false;
    bool waiting_ GUARDED_BY(mu_) = false;
    std::thread thread_;
};

TEST(QueueBudgetThreadsTest, AWaitingReceiverGoesOnWhenTheTotalOrItsShareShrinks) {
    // 1 MiB in all, folded in steps of 1 KiB: past it a part is 512 KiB.
    constexpr size_t kKiB = 1024;
    struct Case {
        const char* name;
        size_t other;      // what the other share holds
        size_t ownBefore;  // what the waiter holds to send
        size_t body;       // what it waits to take
        bool otherDrains;  // else the waiter's own bytes go
    } cases[] = {
        {"another drains", 900 * kKiB, 0, 600 * kKiB, true},
        // Less than a step: the total does not move, the waiter's own
        // count lets it on.
        {"its own bytes go", 600 * kKiB, 100, 512 * kKiB - 50, false},
    };
    for (const Case& c : cases) {
        QueueBudget budget(QueueBounds{1024 * kKiB, 512 * kKiB, 64 * kKiB, 512 * kKiB});
        QueueBudget::Share waiter(budget, 1, [](const char*) {});
        QueueBudget::Share other(budget, 2, [](const char*) {});
        other.takeReceived(c.other);
        if (c.ownBefore != 0) {
            ASSERT_TRUE(waiter.reserve(c.ownBefore)) << c.name;
        }
        Receiver receiver(waiter);
        ASSERT_FALSE(waiter.mayReceive(c.body)) << c.name;
        receiver.take(c.body);
        ASSERT_TRUE(waitFor([&receiver] { return receiver.waiting(); })) << c.name;
        if (c.otherDrains) {
            other.releaseReceived(c.other);
        } else {
            waiter.release(c.ownBefore);
        }
        EXPECT_TRUE(waitFor([&receiver] { return receiver.taken(); })) << c.name;
        receiver.join();
        waiter.releaseReceived(c.body);
        other.releaseReceived(other.received());
    }
}

TEST(QueueBudgetThreadsTest, SharesUsedFromManyThreadsFoldBackToNothing) {
    QueueBudget budget(QueueBounds{8 << 20, 2 << 20, 256 << 10, 2 << 20});
    constexpr int kShares = 3;
    std::vector<std::unique_ptr<QueueBudget::Share>> shares;
    for (int i = 0; i < kShares; ++i) {
        shares.push_back(std::make_unique<QueueBudget::Share>(budget, static_cast<uint16_t>(i + 1),
                                                              [](const char*) {}));
    }
    // Per share, a sender and a receive side at once, as a connection's
    // threads are.
    std::vector<std::thread> threads;
    for (int i = 0; i < kShares; ++i) {
        QueueBudget::Share* s = shares[static_cast<size_t>(i)].get();
        threads.emplace_back([s, i] {
            for (int n = 0; n < 20000; ++n) {
                const size_t size = 1 + static_cast<size_t>((n * 7919 + i) % 30000);
                if (s->reserve(size)) s->release(size);
            }
        });
        threads.emplace_back([s, i] {
            for (int n = 0; n < 20000; ++n) {
                const size_t size = 1 + static_cast<size_t>((n * 104729 + i) % 50000);
                if (s->mayReceive(size)) {
                    s->takeReceived(size);
                    (void)s->overShare();
                    s->releaseReceived(size);
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(budget.held(), 0u);
    for (auto& s : shares) EXPECT_FALSE(s->condemned());
    // None of them counts as holding bytes any more: beside one that holds
    // 5 MiB a newcomer's part is half the total.
    QueueBudget::Share newcomer(budget, 9, [](const char*) {});
    shares[0]->takeReceived(5 << 20);
    EXPECT_TRUE(newcomer.mayReceive(4 << 20));
    EXPECT_FALSE(newcomer.mayReceive((4 << 20) + 1));
    shares[0]->releaseReceived(5 << 20);
}

}  // namespace
}  // namespace kestrun
