// The owning message handle and the queue of them: one release per message,
// through its hook.
#include "net/message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>

#include "net/message_fifo.h"

namespace kestrun {
namespace {

class CountingReleaser final : public MessageReleaser {
  public:
    void releaseMessage(MessageHeader* m) override {
        ++count;
        freeMessage(m);
    }
    int count = 0;
};

TEST(MessagePtr, ReleasesEachMessageOnceThroughItsHook) {
    CountingReleaser hook;
    {
        MessagePtr a(allocMessage(MSG_ECHO, 4), &hook);
        MessagePtr b(std::move(a));
        EXPECT_FALSE(a);
        MessagePtr c(allocMessage(MSG_ECHO, 0), &hook);
        c = std::move(b);  // c's first message goes now
        EXPECT_EQ(hook.count, 1);
    }
    EXPECT_EQ(hook.count, 2);
}

// The queue keeps the order across its growth and its wrap-around, and
// releases what it holds once: what is popped goes with its handle, what is
// left goes with the queue.
TEST(MessageFifo, KeepsOrderAcrossGrowthAndWrapAndReleasesOnce) {
    CountingReleaser hook;
    uint32_t pushed = 0, popped = 0;
    {
        MessageFifo q;
        auto push = [&](uint32_t n) {
            for (uint32_t i = 0; i < n; ++i) {
                MessagePtr m(allocMessage(MSG_ECHO, 0), &hook);
                m->context0 = pushed++;
                q.push_back(std::move(m));
            }
        };
        auto pop = [&](uint32_t n) {
            for (uint32_t i = 0; i < n; ++i) {
                ASSERT_FALSE(q.empty());
                EXPECT_EQ(uint32_t{q.front()->context0}, popped);
                MessagePtr m = q.pop_front();
                EXPECT_EQ(uint32_t{m->context0}, popped++);
            }
        };
        // Around a small ring several times, then grown while wrapped.
        for (int round = 0; round < 5; ++round) {
            push(11);
            pop(9);
        }
        push(200);
        pop(150);
        EXPECT_EQ(hook.count, 195);
        // Emptied past its kept size: the ring is given back and taken anew.
        pop(static_cast<uint32_t>(q.size()));
        EXPECT_TRUE(q.empty());
        push(3);
        MessageFifo drained;
        drained.swap(q);
        EXPECT_TRUE(q.empty());
        EXPECT_EQ(drained.size(), 3u);
        EXPECT_EQ(hook.count, static_cast<int>(popped));
    }
    EXPECT_EQ(hook.count, static_cast<int>(pushed));
}

}  // namespace
}  // namespace kestrun
