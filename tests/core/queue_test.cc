// Queue as a blocking FIFO (several producers, one consumer, NULL stops it)
// and as a list (became-empty, clears, searches).
#include "core/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace kestrun {
namespace {

using namespace std::chrono_literals;
// Every wait that must finish is bounded by this, so a queue that never wakes its waiter fails the
// test instead of blocking the run.
constexpr auto kHang = 30s;  // only a hung test waits this long

// Each producer pushes seq 0 to 1999 under its own index, and the consumer requires every item's
// seq to be one past the last it saw from that producer. The four producers may interleave freely,
// but the order within each producer is checked.
TEST(QueueTest, SeveralProducersOneConsumerKeepEachProducersOrder) {
    struct Item {
        int producer;
        int seq;
    };
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 2000;
    Queue<Item> q;
    std::vector<int> lastSeen(kProducers, -1);
    int taken = 0;
    bool inOrder = true;
    // lastSeen, taken and inOrder are touched only by this thread and read only after join, so
    // they need no atomics. The loop ends at the first null it pops.
    std::thread consumer([&] {
        while (Item* item = q.queuePop()) {
            inOrder = inOrder && item->seq == lastSeen[item->producer] + 1;
            lastSeen[item->producer] = item->seq;
            ++taken;
            delete item;
        }
    });
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&q, p] {
            for (int i = 0; i < kPerProducer; ++i) q.queuePush(new Item{p, i});
        });
    }
    for (auto& t : producers) t.join();
    // The null is pushed only after every producer has joined, so it sits behind all 8000 items.
    // Pushed earlier, it would stop the consumer with items still queued and taken would fall
    // short.
    q.queuePush(nullptr);
    consumer.join();
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(taken, kProducers * kPerProducer);
    EXPECT_EQ(q.queueCount(), 0u);
}

TEST(QueueTest, NullEndsAConsumerBlockedOnAnEmptyQueue) {
    Queue<int> q;
    // launch::async forces the pop onto another thread, and the 50 ms timeout shows it is blocked
    // rather than returning at once.
    auto popped = std::async(std::launch::async, [&q] { return q.queuePop(); });
    ASSERT_EQ(popped.wait_for(50ms), std::future_status::timeout);  // it blocks
    q.queuePush(nullptr);
    ASSERT_EQ(popped.wait_for(kHang), std::future_status::ready);
    EXPECT_EQ(popped.get(), nullptr);
}

// A null is an ordinary entry: the pops before it keep FIFO order, and what was pushed after it
// stays queued.
TEST(QueueTest, ItemsBeforeTheNullAreStillTakenInOrder) {
    Queue<int> q;
    int a = 1, b = 2;
    q.queuePush(&a);
    q.queuePush(&b);
    q.queuePush(nullptr);
    // This entry is heap-allocated because the queue is cleared with queueClearFree; a and b are
    // on the stack and have already been popped.
    int* leftBehind = new int(3);
    q.queuePush(leftBehind);
    EXPECT_EQ(q.queuePop(), &a);
    EXPECT_EQ(q.queuePop(), &b);
    EXPECT_EQ(q.queuePop(), nullptr);
    // Popping the null removed it, so only leftBehind remains.
    EXPECT_EQ(q.queueCount(), 1u);
    q.queueClearFree();
    EXPECT_EQ(q.queueCount(), 0u);
}

TEST(QueueTest, WaitEmptyReturnsOnlyWhenTheLastItemIsTaken) {
    Queue<int> q;
    int a = 1, b = 2;
    q.queuePush(&a);
    q.queuePush(&b);
    std::atomic<bool> drained{false};
    std::thread waiter([&] {
        q.queueWaitEmpty();
        drained = true;
    });
    EXPECT_EQ(q.queuePop(), &a);
    // One item left: the waiter must still be waiting once it has had its chance.
    std::this_thread::yield();
    EXPECT_FALSE(drained.load());
    EXPECT_EQ(q.queuePop(), &b);
    waiter.join();
    EXPECT_TRUE(drained.load());
}

// The first clear empties a one-item queue. The second clears an already empty queue and must
// still release a waiter that started afterwards. The clear callbacks do nothing because the items
// live on the stack.
TEST(QueueTest, ClearOfAnEmptyQueueReleasesAWaiter) {
    Queue<int> q;
    int a = 1;
    q.queuePush(&a);
    auto waited = std::async(std::launch::async, [&q] { q.queueWaitEmpty(); });
    q.queueClearWith([](int*) {});
    ASSERT_EQ(waited.wait_for(kHang), std::future_status::ready);
    auto again = std::async(std::launch::async, [&q] { q.queueWaitEmpty(); });
    q.queueClearWith([](int*) {});
    EXPECT_EQ(again.wait_for(kHang), std::future_status::ready);
}

TEST(QueueTest, ListOperations) {
    Queue<int> q;
    int v[] = {10, 11, 12, 13};
    for (int& x : v) q.queuePush(&x);

    std::vector<int> seen;
    q.queueForEach([](int* i) { return *i % 2 == 1; }, [&](int* i) { seen.push_back(*i); });
    EXPECT_EQ(seen, (std::vector<int>{11, 13}));
    seen.clear();
    // The trailing true stops after the first match, so only 11 is seen, not 13.
    q.queueForEach([](int* i) { return *i % 2 == 1; }, [&](int* i) { seen.push_back(*i); }, true);
    EXPECT_EQ(seen, (std::vector<int>{11}));

    int applied = 0;
    // Only the first item that matches (11) is applied, even though 12 and 13 also match.
    q.queueApplyFirst([](int* i) { return *i > 10; }, [&](int* i) { applied = *i; });
    EXPECT_EQ(applied, 11);

    bool found = false;
    // found reports the miss separately from the return value, since a stored null would also come
    // back as nullptr.
    EXPECT_EQ(q.queueRemoveFirst([](int* i) { return *i == 13; }, &found), &v[3]);
    EXPECT_TRUE(found);
    EXPECT_EQ(q.queueRemoveFirst([](int* i) { return *i == 99; }, &found), nullptr);
    EXPECT_FALSE(found);
    // Removing the tail must leave appends working.
    int tail = 14;
    q.queuePush(&tail);
    // After 13 is removed the queue holds 10, 11, 12; pushing 14 makes it 10, 11, 12, 14. The even
    // items 10, 12 and 14 (the tail) are removed, which gives 3 and leaves only 11.
    EXPECT_EQ(q.queueRemoveIf([](int* i) { return *i % 2 == 0; }, [](int*) {}), 3u);
    EXPECT_EQ(q.queueCount(), 1u);
    int after = 15;
    // 15 must come out after 11, which shows the append went to the real end after the old tail
    // was removed.
    q.queuePush(&after);
    EXPECT_EQ(q.queuePop(), &v[1]);
    EXPECT_EQ(q.queuePop(), &after);

    Queue<int> empty;
    bool called = false;
    empty.queueApplyFirst([](int*) { return true; }, [&](int*) { called = true; });
    EXPECT_FALSE(called);
    int* out = nullptr;
    EXPECT_FALSE(empty.queueTryPop(&out));
}

}  // namespace
}  // namespace kestrun
