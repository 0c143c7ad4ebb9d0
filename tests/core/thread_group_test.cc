// The thread group on real threads: what it refuses and with which result,
// the order work runs in, what close drops and what stop waits for, threads
// the system refuses, and the pause that close cuts short. Jobs block on a
// gate the test opens; nothing sleeps.
#include "core/thread_group.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/mutex.h"
#include "core/thread.h"
#include "tests/support/log_capture.h"

namespace kestrun {
namespace {

using testing::LogCapture;

// Jobs that block until the gate opens, recording the order they ran in.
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
    int started() {
        MutexLock l(&mu_);
        return started_;
    }

  private:
    Mutex mu_;
    CondVar cv_{&mu_};
    bool open_ GUARDED_BY(mu_) = false;
    int started_ GUARDED_BY(mu_) = 0;
    std::vector<int> ran_ GUARDED_BY(mu_);
};

TEST(ThreadGroup, RefusesBeyondItsQueueAndRunsTheRestInOrderOnItsThreads) {
    LogCapture log;
    ThreadGroup group("a test job", 1, 3);
    Gate gate;
    EXPECT_EQ(group.submit(gate.job(0)), 1);
    gate.waitStarted(1);
    for (int n = 1; n <= 3; ++n) EXPECT_EQ(group.submit(gate.job(n)), 1) << n;
    // The thread is busy and three wait: these are refused, and logged once.
    for (int n = 4; n <= 6; ++n) EXPECT_EQ(group.submit(gate.job(n)), -ENOBUFS) << n;
    EXPECT_EQ(log.count("Warning, refusing a test job: too much of it waits"), 1u) << log.text();
    // Waiting work is counted as work, not as threads.
    EXPECT_EQ(group.running(), 1);
    EXPECT_FALSE(group.waitIdle(std::chrono::milliseconds(0)));
    gate.open();
    group.waitIdle();
    EXPECT_EQ(gate.ran(), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(group.running(), 0);
    // Room again once the queue has drained.
    Gate again;
    again.open();
    EXPECT_EQ(group.submit(again.job(7)), 1);
    group.waitIdle();
    EXPECT_EQ(again.ran(), (std::vector<int>{7}));
}

// Owners: one holds at most its share of the threads, even with threads
// free; the others' work starts beside it.
TEST(ThreadGroup, AnOwnerRunsOnItsShareOfTheThreads) {
    ThreadGroup group("a shared job", 3, 8, 2);
    Gate gate;
    for (int n = 0; n < 3; ++n) EXPECT_EQ(group.submit(1, gate.job(n), nullptr), 1) << n;
    EXPECT_EQ(group.running(), 2);
    EXPECT_EQ(group.submit(2, gate.job(10), nullptr), 1);
    EXPECT_EQ(group.running(), 3);
    gate.waitStarted(3);
    gate.open();
    group.waitIdle();
    std::vector<int> ran = gate.ran();
    std::sort(ran.begin(), ran.end());
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 10}));
}

// The owners' waiting work is taken in turn; in a full queue the owner with
// the most waiting gives way to one with fewer, its newest job dropped (and
// answered through its dropped function), until they are even.
TEST(ThreadGroup, OwnersTakeTurnsAndTheLongestQueueGivesWay) {
    LogCapture log;
    ThreadGroup group("a shared job", 1, 4, 1);
    Gate gate;
    std::vector<int> dropped;
    auto job = [&](uint32_t owner, int n) {
        return group.submit(owner, gate.job(n), [&dropped, n] { dropped.push_back(n); });
    };
    ASSERT_EQ(job(1, 0), 1);
    gate.waitStarted(1);
    for (int n = 1; n <= 4; ++n) EXPECT_EQ(job(1, n), 1) << n;
    EXPECT_EQ(job(1, 5), -ENOBUFS) << "the longest queue is its own";
    EXPECT_EQ(job(2, 11), 1);
    EXPECT_EQ(job(2, 12), 1);
    EXPECT_EQ(dropped, (std::vector<int>{4, 3})) << "answered before submit returned";
    EXPECT_EQ(job(2, 13), -ENOBUFS) << "two each: even";
    EXPECT_EQ(log.count("Warning, refusing a shared job: too much of it waits"), 1u) << log.text();
    gate.open();
    group.waitIdle();
    EXPECT_EQ(gate.ran(), (std::vector<int>{0, 1, 11, 2, 12}));
    EXPECT_EQ(dropped.size(), 2u) << "the dropped jobs never ran";
}

TEST(ThreadGroup, CloseDropsWhatWaitsAndStopWaitsForWhatRuns) {
    LogCapture log;
    ThreadGroup group("a closing job", 2, 8);
    Gate gate;
    EXPECT_EQ(group.submit(gate.job(0)), 1);
    EXPECT_EQ(group.submit(gate.job(1)), 1);
    gate.waitStarted(2);
    for (int n = 2; n < 6; ++n) EXPECT_EQ(group.submit(gate.job(n)), 1);
    group.close();
    EXPECT_EQ(group.submit(gate.job(9)), -ESHUTDOWN);
    EXPECT_TRUE(log.contains("Warning, refusing a closing job: the server is stopping"))
        << log.text();
    // The running jobs are not interrupted.
    EXPECT_EQ(group.running(), 2);
    EXPECT_FALSE(group.waitIdle(std::chrono::milliseconds(0)));
    // stop returns only once both have ended.
    size_t ranWhenStopped = 99;
    std::thread stopper([&] {
        group.stop();
        ranWhenStopped = gate.ran().size();
    });
    gate.open();
    stopper.join();
    EXPECT_EQ(ranWhenStopped, 2u);
    std::vector<int> ran = gate.ran();
    std::sort(ran.begin(), ran.end());
    EXPECT_EQ(ran, (std::vector<int>{0, 1}));
    EXPECT_EQ(group.running(), 0);

    group.reopen();
    Gate after;
    after.open();
    EXPECT_EQ(group.submit(after.job(10)), 1);
    group.waitIdle();
    EXPECT_EQ(after.ran(), (std::vector<int>{10}));
}

// A thread the system refuses: the work goes to a thread that runs when one
// has room for it, else the system's errno comes back as it is.
TEST(ThreadGroup, ThreadsTheSystemRefuses) {
    struct Case {
        const char* name;
        int maxThreads;
        size_t maxWaiting;
        bool oneRuns;  // a blocked job holds a thread when the start fails
        int result;
        std::vector<int> ran;
    };
    const Case cases[] = {
        {"a running thread takes it", 2, 4, true, 1, {0, 1}},
        {"no room behind the running one", ThreadGroup::kUnbounded, 0, true, -EAGAIN, {0}},
        {"none runs", 2, 4, false, -EAGAIN, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        ThreadGroup group("a refused job", c.maxThreads, c.maxWaiting);
        Gate gate;
        if (c.oneRuns) {
            ASSERT_EQ(group.submit(gate.job(0)), 1);
            gate.waitStarted(1);
        }
        Thread::failStartForTesting(1);
        EXPECT_EQ(group.submit(gate.job(1)), c.result);
        Thread::failStartForTesting(0);
        EXPECT_EQ(group.running(), c.oneRuns ? 1 : 0);
        EXPECT_EQ(log.contains("Warning, refusing a refused job: no thread could be started"),
                  c.result != 1)
            << log.text();
        gate.open();
        group.waitIdle();
        EXPECT_EQ(gate.ran(), c.ran);
    }
}

TEST(ThreadGroup, AGroupWithoutANameRefusesSilently) {
    LogCapture log;
    ThreadGroup group(nullptr, 1, 0);
    Gate gate;
    ASSERT_EQ(group.submit(gate.job(0)), 1);
    gate.waitStarted(1);
    EXPECT_EQ(group.submit(gate.job(1)), -ENOBUFS);
    gate.open();
    group.stop();
    EXPECT_EQ(group.submit(gate.job(2)), -ESHUTDOWN);
    EXPECT_FALSE(log.contains("refusing")) << log.text();
    EXPECT_EQ(gate.ran(), (std::vector<int>{0}));
}

TEST(ThreadGroup, ClosingCutsAPauseShort) {
    ThreadGroup group(nullptr, ThreadGroup::kUnbounded, 0);
    EXPECT_TRUE(group.pause(std::chrono::milliseconds(0)));
    Mutex mu;
    CondVar cv(&mu);
    bool pausing = false;
    int paused = -1;
    ASSERT_EQ(group.submit([&] {
        {
            MutexLock l(&mu);
            pausing = true;
            cv.signalAll();
        }
        // Far longer than any test runs: only the close ends it.
        bool full = group.pause(std::chrono::hours(1));
        MutexLock l(&mu);
        paused = full ? 1 : 0;
    }),
              1);
    {
        MutexLock l(&mu);
        while (!pausing) cv.wait(&mu);
    }
    group.stop();
    MutexLock l(&mu);
    EXPECT_EQ(paused, 0);
    EXPECT_FALSE(group.pause(std::chrono::hours(1))) << "closed: no pause at all";
}

TEST(ThreadGroup, TheDestructorWaitsForItsThreads) {
    Gate gate;
    std::thread opener([&] {
        gate.waitStarted(1);
        gate.open();
    });
    {
        ThreadGroup group("a last job", 1, 1);
        EXPECT_EQ(group.submit(gate.job(0)), 1);
        EXPECT_EQ(group.submit(gate.job(1)), 1);
    }
    // Whatever started had ended: the first job, and the second when the gate
    // opened before the destructor could drop it.
    std::vector<int> ran = gate.ran();
    ASSERT_FALSE(ran.empty());
    EXPECT_EQ(ran.size(), static_cast<size_t>(gate.started()));
    EXPECT_EQ(ran[0], 0);
    opener.join();
}

}  // namespace
}  // namespace kestrun
