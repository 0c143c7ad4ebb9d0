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

}  // namespace
}  // namespace kestrun
