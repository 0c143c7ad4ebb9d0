#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <vector>

#include "advertise/ip_change_monitor.h"

namespace kestrun {
namespace {

// Byte literals in the host's (little-endian) order, as the kernel sends them.
// nlmsghdr: len u32, type u16 (20 RTM_NEWADDR, 21 RTM_DELADDR, 3 NLMSG_DONE),
// flags u16, seq u32, pid u32. ifaddrmsg: family, prefixlen, flags, scope,
// index u32. rtattr: len u16, type u16 (1 IFA_ADDRESS, 2 IFA_LOCAL, 3 IFA_LABEL).
#define NEWADDR_10_0_0_2_IF3                                                                     \
    0x34, 0, 0, 0, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 24, 0, 0, 3, 0, 0, 0, 8, 0, 1, 0, 10, \
        0, 0, 2, 8, 0, 2, 0, 10, 0, 0, 2, 10, 0, 3, 0, 'v', 'e', 't', 'h', '0', 0, 0, 0
#define NEWADDR_192_168_1_7_IF4                                                                   \
    0x20, 0, 0, 0, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 24, 0, 0, 4, 0, 0, 0, 8, 0, 2, 0, 192, \
        168, 1, 7
#define DONE 0x14, 0, 0, 0, 3, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0

uint32_t ip(const char* text) {
    in_addr a;
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

struct ParseCase {
    const char* name;
    std::vector<uint8_t> bytes;
    std::vector<AddressEvent> expected;
};

// Named in test output instead of a byte dump.
void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.name;
}

const std::vector<ParseCase>& parseCases() {
    static const std::vector<ParseCase> cases = {
        {"NewAddressWithLocal", {NEWADDR_10_0_0_2_IF3}, {{true, 3, ip("10.0.0.2")}}},
        {"NewAddressWithoutLocal",
         {0x20, 0,  0, 0, 20, 0, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0,
          2,    24, 0, 0, 3,  0, 0, 0, 8, 0, 1, 0, 10, 0, 0, 2},
         {}},
        {"DeletedAddress",
         {0x20, 0,  0, 0, 21, 0, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0,
          2,    24, 0, 0, 3,  0, 0, 0, 8, 0, 2, 0, 10, 0, 0, 2},
         {{false, 3, ip("10.0.0.2")}}},
        {"Ipv6AddressIgnored",
         {0x2c, 0, 0,  0, 20, 0, 0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 10, 64, 0, 0, 3, 0,
          0,    0, 20, 0, 2,  0, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0,  0,  0, 0, 0, 1},
         {}},
        {"DoneFirst", {DONE, NEWADDR_10_0_0_2_IF3}, {}},
        {"DoneAfterFirst",
         {NEWADDR_192_168_1_7_IF4, DONE, NEWADDR_10_0_0_2_IF3},
         {{true, 4, ip("192.168.1.7")}}},
        {"SeveralMessagesInOneRead",
         {NEWADDR_10_0_0_2_IF3, NEWADDR_192_168_1_7_IF4},
         {{true, 3, ip("10.0.0.2")}, {true, 4, ip("192.168.1.7")}}},
        {"ShorterThanAHeader", {0x10, 0, 0, 0, 20, 0, 0, 0, 0, 0}, {}},
        {"MessageLengthBeyondRead",
         {0x40, 0,  0, 0, 20, 0, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0,
          2,    24, 0, 0, 3,  0, 0, 0, 8, 0, 2, 0, 10, 0, 0, 2},
         {}},
        {"MessageLengthBelowHeader",
         {0x08, 0, 0, 0, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, NEWADDR_10_0_0_2_IF3},
         {}},
        {"SecondMessageTruncated",
         {NEWADDR_192_168_1_7_IF4, 0x34, 0, 0, 0, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 24, 0, 0},
         {{true, 4, ip("192.168.1.7")}}},
        {"HeaderOnlyNoAddressMessage", {0x10, 0, 0, 0, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {}},
        {"AttributeShorterThanItsHeader",
         {0x24, 0, 0, 0, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  0, 2, 24,
          0,    0, 3, 0, 0,  0, 2, 0, 1, 0, 8, 0, 2, 0, 10, 0, 0, 2},
         {}},
        {"AttributeLongerThanTheMessage",
         {0x20, 0,  0, 0, 20, 0, 0, 0, 0,    0, 0, 0, 0,  0, 0, 0,
          2,    24, 0, 0, 3,  0, 0, 0, 0x40, 0, 2, 0, 10, 0, 0, 2},
         {}},
        {"LocalOfTheWrongSizeSkipped",
         {0x28, 0, 0, 0, 20, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 2,  24, 0, 0,
          3,    0, 0, 0, 6,  0, 2, 0, 10, 0, 0, 0, 8, 0, 2, 0, 10, 0,  0, 9},
         {{true, 3, ip("10.0.0.9")}}},
        // The first message ends after IFA_ADDRESS; the next header's first
        // bytes read as an IFA_LOCAL attribute to a walk that overruns it.
        {"AttributesBoundedByTheirOwnMessage",
         {0x20, 0, 0, 0, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 24, 0, 0, 3, 0, 0, 0,
          8,    0, 1, 0, 10, 0, 0, 2, 8, 0, 2, 0, 1, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0},
         {}},
    };
    return cases;
}

class ParseAddressMessages : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseAddressMessages, Events) {
    const ParseCase& c = GetParam();
    // Exactly the received bytes, so a read past them trips ASan.
    std::vector<uint8_t> exact(c.bytes);
    std::vector<AddressEvent> events;
    parseAddressMessages(exact.data(), exact.size(), events);
    EXPECT_EQ(events, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, ParseAddressMessages, testing::ValuesIn(parseCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KnownAddresses, OnlyANewPairCounts) {
    KnownAddresses known;
    const AddressEvent add3{true, 3, ip("10.0.0.2")};
    EXPECT_TRUE(known.apply(add3));
    EXPECT_FALSE(known.apply(add3)) << "a lifetime refresh repeats RTM_NEWADDR";
    EXPECT_TRUE(known.apply({true, 4, ip("10.0.0.2")})) << "same address, other interface";
    EXPECT_FALSE(known.apply({false, 3, ip("10.0.0.2")}));
    EXPECT_TRUE(known.apply(add3)) << "added again after it was deleted";
}

}  // namespace
}  // namespace kestrun
