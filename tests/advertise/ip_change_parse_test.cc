#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <vector>

#include "advertise/ip_change_monitor.h"

namespace kestrun {
namespace {

// Netlink messages are in the host's byte order (the kernel writes its own
// structs), so the fixtures are built field by field in that order.
// nlmsghdr: len u32, type u16 (20 RTM_NEWADDR, 21 RTM_DELADDR, 3 NLMSG_DONE),
// flags u16, seq u32, pid u32. ifaddrmsg: family, prefixlen, flags, scope,
// index u32. rtattr: len u16, type u16 (1 IFA_ADDRESS, 2 IFA_LOCAL, 3 IFA_LABEL).
using Bytes = std::vector<uint8_t>;

template <typename T>
Bytes hostOrder(T value) {
    Bytes b(sizeof value);
    std::memcpy(b.data(), &value, sizeof value);
    return b;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

Bytes nlmsg(uint32_t len, uint16_t type, uint16_t flags = 0) {
    return join({hostOrder(len), hostOrder(type), hostOrder(flags), hostOrder(uint32_t{0}),
                 hostOrder(uint32_t{0})});
}

Bytes ifaddr(uint8_t family, uint8_t prefixLength, uint32_t index) {
    return join({{family, prefixLength, 0, 0}, hostOrder(index)});
}

Bytes rta(uint16_t len, uint16_t type, const Bytes& payload = {}) {
    return join({hostOrder(len), hostOrder(type), payload});
}

// The first n bytes: a read that ends inside a message.
Bytes head(Bytes b, size_t n) {
    b.resize(n);
    return b;
}

Bytes newAddr10002If3() {
    return join({nlmsg(0x34, 20), ifaddr(2, 24, 3), rta(8, 1, {10, 0, 0, 2}),
                 rta(8, 2, {10, 0, 0, 2}), rta(10, 3, {'v', 'e', 't', 'h', '0', 0, 0, 0})});
}

Bytes newAddr192168017If4() {
    return join({nlmsg(0x20, 20), ifaddr(2, 24, 4), rta(8, 2, {192, 168, 1, 7})});
}

Bytes done() {
    return join({nlmsg(0x14, 3, 2), {0, 0, 0, 0}});
}

uint32_t ip(const char* text) {
    in_addr a;
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

struct ParseCase {
    const char* name;
    Bytes bytes;
    std::vector<AddressEvent> expected;
};

// Named in test output instead of a byte dump.
void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.name;
}

const std::vector<ParseCase>& parseCases() {
    static const std::vector<ParseCase> cases = {
        {"NewAddressWithLocal", newAddr10002If3(), {{true, 3, ip("10.0.0.2")}}},
        {"NewAddressWithoutLocal",
         join({nlmsg(0x20, 20), ifaddr(2, 24, 3), rta(8, 1, {10, 0, 0, 2})}),
         {}},
        {"DeletedAddress",
         join({nlmsg(0x20, 21), ifaddr(2, 24, 3), rta(8, 2, {10, 0, 0, 2})}),
         {{false, 3, ip("10.0.0.2")}}},
        {"Ipv6AddressIgnored",
         join({nlmsg(0x2c, 20), ifaddr(10, 64, 3),
               rta(20, 2, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})}),
         {}},
        {"DoneFirst", join({done(), newAddr10002If3()}), {}},
        {"DoneAfterFirst",
         join({newAddr192168017If4(), done(), newAddr10002If3()}),
         {{true, 4, ip("192.168.1.7")}}},
        {"SeveralMessagesInOneRead",
         join({newAddr10002If3(), newAddr192168017If4()}),
         {{true, 3, ip("10.0.0.2")}, {true, 4, ip("192.168.1.7")}}},
        {"ShorterThanAHeader", head(nlmsg(0x10, 20), 10), {}},
        {"MessageLengthBeyondRead",
         join({nlmsg(0x40, 20), ifaddr(2, 24, 3), rta(8, 2, {10, 0, 0, 2})}),
         {}},
        {"MessageLengthBelowHeader", join({nlmsg(0x08, 20), newAddr10002If3()}), {}},
        {"SecondMessageTruncated",
         join({newAddr192168017If4(), nlmsg(0x34, 20), {2, 24, 0, 0}}),
         {{true, 4, ip("192.168.1.7")}}},
        {"HeaderOnlyNoAddressMessage", nlmsg(0x10, 20), {}},
        {"AttributeShorterThanItsHeader",
         join({nlmsg(0x24, 20), ifaddr(2, 24, 3), rta(2, 1), rta(8, 2, {10, 0, 0, 2})}),
         {}},
        {"AttributeLongerThanTheMessage",
         join({nlmsg(0x20, 20), ifaddr(2, 24, 3), rta(0x40, 2, {10, 0, 0, 2})}),
         {}},
        {"LocalOfTheWrongSizeSkipped",
         join({nlmsg(0x28, 20), ifaddr(2, 24, 3), rta(6, 2, {10, 0, 0, 0}),
               rta(8, 2, {10, 0, 0, 9})}),
         {{true, 3, ip("10.0.0.9")}}},
        // The first message ends after IFA_ADDRESS; the next header's first
        // bytes read as an IFA_LOCAL attribute to a walk that overruns it.
        {"AttributesBoundedByTheirOwnMessage",
         join({nlmsg(0x20, 20), ifaddr(2, 24, 3), rta(8, 1, {10, 0, 0, 2}), rta(8, 2, {1, 0, 0, 0}),
               Bytes(8, 0)}),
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
