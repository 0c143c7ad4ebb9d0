// The wire's integers and statuses against literal wire bytes and numbers,
// so that each check means the same on every host: byte order and errno
// numbering are what differ between them.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/little_endian.h"
#include "core/wire_status.h"

namespace kestrun {
namespace {

TEST(WireFormatTest, WordsAreLittleEndianAtAnyOffset) {
    // One odd offset, as payload words and the header's fields sit.
    uint8_t b[16] = {};
    putLe16(b + 1, 0x1234);
    putLe32(b + 3, 0x89abcdef);
    putLe64(b + 7, 0x0102030405060708ull);
    const uint8_t expected[16] = {0,    0x34, 0x12, 0xef, 0xcd, 0xab, 0x89, 0x08,
                                  0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0};
    EXPECT_EQ(memcmp(b, expected, sizeof b), 0);
    EXPECT_EQ(getLe16(b + 1), 0x1234);
    EXPECT_EQ(getLe32(b + 3), 0x89abcdefu);
    EXPECT_EQ(getLe64(b + 7), 0x0102030405060708ull);

    struct Fields {  // alignment 1 without packing
        uint8_t type;
        Le32 word;
        Le16 half;
    } f{};
    static_assert(sizeof f == 7);
    f.word.set(0x11223344);
    f.half.set(0xa0b0);
    const uint8_t fieldBytes[7] = {0, 0x44, 0x33, 0x22, 0x11, 0xb0, 0xa0};
    EXPECT_EQ(memcmp(&f, fieldBytes, sizeof f), 0);
    EXPECT_EQ(f.word.get(), 0x11223344u);
    EXPECT_EQ(f.half.get(), 0xa0b0);
}

TEST(WireFormatTest, StatusesInTheGenericNumbers) {
    // The errors the server sends (URB statuses, failed submissions and
    // ioctls, its own refusals), with the numbers clients compare against.
    struct Case {
        int hostErrno;
        int32_t wire;
    };
    const Case cases[] = {
        {EPERM, -1},          {ENOENT, -2},        {EIO, -5},         {EAGAIN, -11},
        {ENOMEM, -12},        {EBUSY, -16},        {EXDEV, -18},      {ENODEV, -19},
        {EINVAL, -22},        {ENOSPC, -28},       {EPIPE, -32},      {EDEADLK, -35},
        {ENOSYS, -38},        {ETIME, -62},        {ENOSR, -63},      {ECOMM, -70},
        {EPROTO, -71},        {EOVERFLOW, -75},    {EILSEQ, -84},     {EMSGSIZE, -90},
        {EOPNOTSUPP, -95},    {ECONNRESET, -104},  {ESHUTDOWN, -108}, {ETIMEDOUT, -110},
        {EHOSTUNREACH, -113}, {EINPROGRESS, -115}, {EREMOTEIO, -121}, {EDQUOT, -122},
        {ECANCELED, -125},    {EHWPOISON, -133},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wireStatus(-c.hostErrno), c.wire) << "host errno " << c.hostErrno;
    }
    // Lengths, counts and success pass as they are.
    for (int32_t v : {0, 1, 18, 65536, INT32_MAX}) EXPECT_EQ(wireStatus(v), v);
}

}  // namespace
}  // namespace kestrun
