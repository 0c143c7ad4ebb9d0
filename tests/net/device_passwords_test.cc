// The bound of a connection's device passwords: what is refused, what is
// kept and what taking one leaves.
#include <gtest/gtest.h>

#include <string>

#include "net/connection.h"

namespace kestrun {
namespace {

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
