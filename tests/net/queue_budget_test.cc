// The total of what all connections' queues hold: the bounds a machine's
// memory gives, and which connection goes when the total is passed.
#include "net/queue_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/sysroot_fixture.h"

namespace kestrun {
namespace {

using testing::LogCapture;
using testing::SysRootFixture;

constexpr size_t kMiB = size_t{1} << 20;

TEST(QueueBoundsTest, FittedToTheMachine) {
    struct Case {
        uint64_t memory;
        size_t total, transmit, dispatch;
    };
    const Case cases[] = {
        {uint64_t{23} << 30, 1024 * kMiB, 64 * kMiB, 8 * kMiB},  // capped at 1 GiB
        {uint64_t{2} << 30, 256 * kMiB, 64 * kMiB, 8 * kMiB},    // the bounds of old
        {uint64_t{512} << 20, 64 * kMiB, 16 * kMiB, 2 * kMiB},   // shrunk with the total
        {uint64_t{16} << 20, 8 * kMiB, 2 * kMiB, kMiB / 4},      // the least total
        {0, 1024 * kMiB, 64 * kMiB, 8 * kMiB},                   // memory unknown
    };
    for (const Case& c : cases) {
        QueueBounds b = QueueBudget::boundsForMemory(c.memory);
        EXPECT_EQ(b.total, c.total) << c.memory;
        EXPECT_EQ(b.transmit, c.transmit) << c.memory;
        EXPECT_EQ(b.dispatch, c.dispatch) << c.memory;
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
        reasons_.push_back(std::make_unique<std::atomic<const char*>>(nullptr));
        shares_.push_back(std::make_unique<QueueBudget::Share>(
            budget_, static_cast<uint16_t>(shares_.size() + 1), reasons_.back().get()));
        return *shares_.back();
    }
    // Fills a share with size bytes, in messages of at most 100.
    void fill(QueueBudget::Share& s, size_t size) {
        for (; size > 0; size -= std::min<size_t>(size, 100)) {
            ASSERT_TRUE(s.reserve(std::min<size_t>(size, 100)));
        }
    }
    const char* reason(size_t connection) { return reasons_[connection - 1]->load(); }

    QueueBudget budget_{QueueBounds{1000, 250, 50}, fakeNow};
    std::vector<std::unique_ptr<std::atomic<const char*>>> reasons_;
    std::vector<std::unique_ptr<QueueBudget::Share>> shares_;
};

TEST_F(QueueBudgetTest, OwnBoundRefusesPastItAndOneMessageAlwaysFits) {
    LogCapture log;
    QueueBudget::Share& keep = share();
    EXPECT_TRUE(keep.reserve(900));  // alone, above the bound
    EXPECT_FALSE(keep.reserve(1, QueueBudget::Overflow::kKeep));
    EXPECT_FALSE(keep.condemned());
    keep.release(900);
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
    budget_.add(400);  // what the receive side holds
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
    budget_.remove(400);
}

TEST_F(QueueBudgetTest, PastTheTotalNoClientThatReadsIsTouched) {
    QueueBudget::Share& a = share();
    QueueBudget::Share& b = share();
    fill(a, 200);
    fill(b, 240);
    budget_.add(560);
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
    budget_.remove(560);
}

}  // namespace
}  // namespace kestrun
