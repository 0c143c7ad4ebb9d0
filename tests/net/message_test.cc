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

TEST(MessagePtr, ReleasedMessagesKeepTheirHookOnTheRawPaths) {
    MessagePtr plain(allocMessage(MSG_ECHO, 0));
    MessageHeader* raw = plain.get();
    EXPECT_EQ(plain.release(), raw);
    freeMessage(raw);

    // A message behind a hook of its own leaves as itself, uncopied, and
    // freeMessage gives it back through that hook, once; a plain block freed
    // meanwhile does not meet the hook.
    CountingReleaser hook;
    MessageHeader* m = allocMessage(MSG_ECHO, 3);
    memcpy(messagePayload(m), "abc", 3);
    MessagePtr hooked(m, &hook);
    EXPECT_EQ(hooked.release(), m);
    EXPECT_FALSE(hooked);
    EXPECT_EQ(hook.count, 0);
    EXPECT_EQ(messagesWithReleaser(), 1u);
    freeMessage(allocMessage(MSG_ECHO, 0));
    EXPECT_EQ(hook.count, 0);
    freeMessage(m);
    EXPECT_EQ(hook.count, 1);
    EXPECT_EQ(messagesWithReleaser(), 0u);
}

}  // namespace
}  // namespace kestrun
