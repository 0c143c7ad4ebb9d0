// The owning message handle and the queue of them: one release per message,
// through its hook.
#include "net/message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <map>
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
                m->context0.set(pushed++);
                q.push_back(std::move(m));
            }
        };
        auto pop = [&](uint32_t n) {
            for (uint32_t i = 0; i < n; ++i) {
                ASSERT_FALSE(q.empty());
                EXPECT_EQ(q.front()->context0.get(), popped);
                MessagePtr m = q.pop_front();
                EXPECT_EQ(m->context0.get(), popped++);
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

// Forwards count against their sending client at their target until
// released. Clients that start forwarding to a target in turn each find room
// there while the earlier ones keep all they took, the room is never passed,
// a release gives back exactly what it took, and another target is another
// room.
class ForwardLedgerTest : public ::testing::Test {
  protected:
    static constexpr size_t kUnit = size_t{64} << 10;
    static constexpr size_t kRoom = ForwardLedger::kPerTargetBytes;
    static constexpr uint16_t kTarget = 100;

    ForwardLedgerTest() { memset(messagePayload(unit_.get()), 0x5a, kUnit - kMessageHeaderSize); }
    static MessagePtr forwardOf(size_t size) {
        return MessagePtr(
            allocMessage(MSG_FORWARD_TO_CLIENT, static_cast<uint32_t>(size - kMessageHeaderSize)));
    }
    // 1 admitted, 0 refused; *waiting as admit leaves it.
    int forward(uint64_t client, const MessagePtr& m, uint16_t target = kTarget,
                size_t* waiting = nullptr) {
        MessagePtr copy = ledger_.copyToForward(client, m.get());
        size_t ignored = 0;
        if (!ledger_.admit(copy, target, waiting != nullptr ? waiting : &ignored)) return 0;
        held_[{client, target}].push_back(std::move(copy));
        return 1;
    }
    // Units the client is let forward until the first refusal.
    size_t fill(uint64_t client, uint16_t target = kTarget) {
        size_t n = 0;
        while (forward(client, unit_, target) == 1) ++n;
        return n;
    }
    size_t heldAt(uint16_t target) {
        size_t bytes = 0;
        for (const auto& [key, copies] : held_) {
            for (const MessagePtr& m : copies)
                bytes += key.second == target ? messageSize(m.get()) : 0;
        }
        return bytes;
    }

    ForwardLedger ledger_;
    MessagePtr unit_ = forwardOf(kUnit);
    std::map<std::pair<uint64_t, uint16_t>, std::vector<MessagePtr>> held_;
};

TEST_F(ForwardLedgerTest, EachNewcomerFindsRoomBesideWhatOthersHold) {
    // Each fills while the earlier ones keep what they took: n holders leave
    // room / (n + 1) free for the next.
    const size_t turns[] = {128, 42, 22, 12, 9, 6};
    for (size_t i = 0; i < std::size(turns); ++i) {
        EXPECT_EQ(fill(i + 1), turns[i]) << "client " << i + 1;
        EXPECT_GE(kRoom - heldAt(kTarget), kRoom / (i + 2)) << "free after client " << i + 1;
    }
    // The early ones are past their shares now; a newcomer still gets in.
    MessagePtr small = forwardOf(116);
    EXPECT_EQ(forward(1, small), 0) << "past its share";
    EXPECT_EQ(forward(7, small), 1) << "a newcomer";
    EXPECT_EQ(fill(1, 200), 128u) << "another target is another room";
    // A copy is the request as sent, header and payload.
    EXPECT_EQ(memcmp(held_[{2, kTarget}].front().get(), unit_.get(), kUnit), 0);
    // With client 1's copies released, the six left may each hold a
    // seventh: client 6 grows to it, client 2 (above it) stays refused.
    held_.erase({1, kTarget});
    EXPECT_EQ(fill(2), 0u);
    EXPECT_EQ(fill(6), kRoom / 7 / kUnit - 6);
    EXPECT_LE(heldAt(kTarget), kRoom - kRoom / 7);
    held_.clear();
    EXPECT_EQ(fill(9), 128u) << "all released";
}

TEST_F(ForwardLedgerTest, FirstForwardMayPassTheShareButNeverHalfTheRoom) {
    MessagePtr half = forwardOf(kRoom / 2);
    EXPECT_EQ(forward(1, forwardOf(kRoom / 2 + 1)), 0) << "more than half the room";
    EXPECT_EQ(forward(1, half), 1) << "half the room, alone";
    EXPECT_EQ(forward(1, unit_), 0) << "its own wait";
    held_.clear();
    // Beside a small holder, a newcomer's first forward may pass its share
    // (a third) within what stays free; its next is refused for its share,
    // another newcomer's for the room.
    ASSERT_EQ(forward(2, unit_), 1);
    EXPECT_EQ(forward(3, half), 1);
    size_t waiting = 0;
    EXPECT_EQ(forward(3, unit_, kTarget, &waiting), 0);
    EXPECT_EQ(waiting, kRoom / 2) << "its own";
    EXPECT_EQ(forward(4, half, kTarget, &waiting), 0);
    EXPECT_EQ(waiting, kRoom / 2 + kUnit) << "the target's";
}

}  // namespace
}  // namespace kestrun
