// The bounds of detached work and of a connection's device passwords: what
// is refused, what still runs, and in which order.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/mutex.h"
#include "net/connection.h"
#include "net/detached_threads.h"
#include "tests/support/log_capture.h"

namespace kestrun {
namespace {

using testing::LogCapture;

// Jobs that block until opened, recording the order they ran in.
class Gate {
  public:
    std::function<void()> job(int n) {
        return [this, n] {
            MutexLock l(&mu_);
            ++started_;
            cv_.signalAll();
            while (!open_) cv_.wait(&mu_);
            ran_.push_back(n);
        };
    }
    void open() {
        MutexLock l(&mu_);
        open_ = true;
        cv_.signalAll();
    }
    void waitStarted(int n) {
        MutexLock l(&mu_);
        while (started_ < n) cv_.wait(&mu_);
    }
    std::vector<int> ran() {
        MutexLock l(&mu_);
        return ran_;
    }

  private:
    Mutex mu_;
    CondVar cv_{&mu_};
    bool open_ GUARDED_BY(mu_) = false;
    int started_ GUARDED_BY(mu_) = 0;
    std::vector<int> ran_ GUARDED_BY(mu_);
};

TEST(DetachedPool, RefusesBeyondItsQueueAndRunsTheRestInOrder) {
    LogCapture log;
    static DetachedPool& pool = *new DetachedPool("a test job", 1, 3);
    Gate gate;
    EXPECT_EQ(pool.submit(gate.job(0)), 1);
    gate.waitStarted(1);
    for (int n = 1; n <= 3; ++n) EXPECT_EQ(pool.submit(gate.job(n)), 1) << n;
    // The worker is busy and three wait: these are refused, and logged once.
    for (int n = 4; n <= 6; ++n) EXPECT_EQ(pool.submit(gate.job(n)), 0) << n;
    EXPECT_EQ(log.count("Warning, refusing a test job: too much of it waits"), 1u) << log.text();
    gate.open();
    pool.waitIdle();
    EXPECT_EQ(gate.ran(), (std::vector<int>{0, 1, 2, 3}));
    // Room again once the queue has drained.
    Gate again;
    again.open();
    EXPECT_EQ(pool.submit(again.job(7)), 1);
    pool.waitIdle();
    EXPECT_EQ(again.ran(), (std::vector<int>{7}));
}

TEST(DetachedPool, ClosingDropsWhatWaitsAndRefusesUntilReopened) {
    static DetachedPool& pool = *new DetachedPool("a closing job", 2, 8);
    Gate gate;
    EXPECT_EQ(pool.submit(gate.job(0)), 1);
    EXPECT_EQ(pool.submit(gate.job(1)), 1);
    gate.waitStarted(2);
    for (int n = 2; n < 6; ++n) EXPECT_EQ(pool.submit(gate.job(n)), 1);
    pool.close();
    EXPECT_EQ(pool.submit(gate.job(9)), 0);
    // The running jobs are not interrupted; a bounded wait sees them run.
    EXPECT_FALSE(pool.waitIdle(std::chrono::milliseconds(0)));
    gate.open();
    pool.waitIdle();
    std::vector<int> ran = gate.ran();
    std::sort(ran.begin(), ran.end());
    EXPECT_EQ(ran, (std::vector<int>{0, 1}));
    pool.reopen();
    Gate after;
    after.open();
    EXPECT_EQ(pool.submit(after.job(10)), 1);
    pool.waitIdle();
    EXPECT_EQ(after.ran(), (std::vector<int>{10}));
}

TEST(DevicePasswords, KeptByAddressUpToTheirBound) {
    DevicePasswords passwords;
    auto text = [](const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); };
    for (uint32_t a = 0; a < DevicePasswords::kMaxCount; ++a) {
        std::string p = "pw" + std::to_string(a);
        ASSERT_EQ(passwords.set(a, text(p), p.size()), 1) << a;
    }
    std::string extra = "one too many";
    EXPECT_EQ(passwords.set(DevicePasswords::kMaxCount, text(extra), extra.size()), 0);
    // A device that has one may change it at the bound; the shorter text
    // leaves nothing of the longer one behind.
    std::string changed = "pw";
    EXPECT_EQ(passwords.set(17, text(changed), changed.size()), 1);
    char out[128];
    ASSERT_TRUE(passwords.take(17, out));
    EXPECT_EQ(std::string(out, 128), "pw" + std::string(126, '\0'));
    EXPECT_FALSE(passwords.take(17, out)) << "taken once";
    ASSERT_TRUE(passwords.take(4095, out));
    EXPECT_STREQ(out, "pw4095");
    // Taking made room.
    EXPECT_EQ(passwords.set(DevicePasswords::kMaxCount, text(extra), extra.size()), 1);
    passwords.close();
    EXPECT_FALSE(passwords.take(0, out));
    EXPECT_EQ(passwords.set(0, text(extra), extra.size()), 0);
}

}  // namespace
}  // namespace kestrun
