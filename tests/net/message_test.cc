// The owning message handle: one release per message, through its hook.
#include "net/message.h"

#include <gtest/gtest.h>

#include <cstring>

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

TEST(MessagePtr, ReleaseHandsOutAPlainBlock) {
    MessagePtr plain(allocMessage(MSG_ECHO, 0));
    MessageHeader* raw = plain.get();
    EXPECT_EQ(plain.release(), raw);
    freeMessage(raw);

    // A message behind a hook of its own leaves as a plain copy; the
    // original goes back through its hook at once.
    CountingReleaser hook;
    MessageHeader* m = allocMessage(MSG_ECHO, 3);
    memcpy(messagePayload(m), "abc", 3);
    m->context2 = 42;
    MessagePtr hooked(m, &hook);
    MessageHeader* copy = hooked.release();
    EXPECT_EQ(hook.count, 1);
    EXPECT_FALSE(hooked);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(uint32_t{copy->context2}, 42u);
    EXPECT_EQ(memcmp(messagePayload(copy), "abc", 3), 0);
    freeMessage(copy);
}

}  // namespace
}  // namespace kestrun
