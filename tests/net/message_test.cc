// The owning message handle and the queue of them: one release per message,
// through its hook.
#include "net/message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "net/forward_ledger.h"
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

// Forwards count against their sender at their target until released: a
// sender past its share is refused while others are not, the target's total
// refuses every sender, and a release (or a copy never admitted) gives back
// exactly what it took.
TEST(ForwardLedger, CountsEachSendersShareAtItsTargetUntilReleased) {
    constexpr uint32_t kPayload = (1 << 20) - kMessageHeaderSize;
    constexpr size_t kSize = 1 << 20;
    MessagePtr request(allocMessage(MSG_FORWARD_TO_CLIENT, kPayload));
    memset(messagePayload(request.get()), 0x5a, kPayload);
    request->context2 = 77;
    ForwardLedger ledger;
    std::vector<MessagePtr> held;
    // 1 admitted, 0 refused.
    auto forward = [&](uint16_t sender, uint16_t target) {
        MessagePtr copy = ledger.copyToForward(sender, request.get());
        size_t waiting = 0;
        if (!ledger.admit(copy, target, &waiting)) return 0;
        held.push_back(std::move(copy));
        return 1;
    };
    const size_t share = ForwardLedger::kPerSenderBytes / kSize;
    const size_t senders = ForwardLedger::kPerTargetBytes / ForwardLedger::kPerSenderBytes;
    for (size_t i = 0; i < share; ++i) ASSERT_EQ(forward(1, 100), 1);
    EXPECT_EQ(forward(1, 100), 0) << "past the sender's share";
    EXPECT_EQ(forward(1, 200), 1) << "another target is another share";
    for (uint16_t s = 2; s <= senders; ++s) {
        for (size_t i = 0; i < share; ++i) ASSERT_EQ(forward(s, 100), 1) << s;
    }
    EXPECT_EQ(forward(99, 100), 0) << "past the target's total";
    // A copy is the request as sent, header and payload.
    EXPECT_EQ(memcmp(held.front().get(), request.get(), messageSize(request.get())), 0);
    // Copies refused above went without counting; those released give back
    // their place, one each.
    held.erase(held.begin());
    EXPECT_EQ(forward(99, 100), 1) << "sender 1's place";
    EXPECT_EQ(forward(1, 100), 0);
    held.clear();
    for (size_t i = 0; i < share; ++i) EXPECT_EQ(forward(99, 100), 1);
    EXPECT_EQ(forward(99, 100), 0);
    // Larger than a share: one at a time from a sender, never past the total.
    MessagePtr big(allocMessage(MSG_FORWARD_TO_CLIENT, ForwardLedger::kPerSenderBytes));
    MessagePtr huge(allocMessage(MSG_FORWARD_TO_CLIENT, ForwardLedger::kPerTargetBytes));
    size_t waiting = 0;
    MessagePtr first = ledger.copyToForward(5, big.get());
    EXPECT_TRUE(ledger.admit(first, 300, &waiting));
    MessagePtr second = ledger.copyToForward(5, big.get());
    EXPECT_FALSE(ledger.admit(second, 300, &waiting));
    EXPECT_EQ(waiting, messageSize(big.get()));
    MessagePtr third = ledger.copyToForward(6, huge.get());
    EXPECT_FALSE(ledger.admit(third, 301, &waiting));
}

}  // namespace
}  // namespace kestrun
