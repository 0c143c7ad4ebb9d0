// The IN data of an isochronous reply once its packets are in: cleared where
// the device wrote nothing (unpacked), or moved together (packed).
#include "server/iso_packing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/little_endian.h"

namespace kestrun {
namespace {

// 12 bytes a packet: {length, actual length, status}; descriptors carry the
// length only.
std::vector<uint8_t> packets(const std::vector<uint32_t>& lengths,
                             const std::vector<uint32_t>& actual) {
    // The vector is value-initialized, so the status word at offset 8 stays zero, and so does the
    // actual length at offset 4 when actual is empty. For example, lengths {3, 2} give 24 bytes,
    // with 3 at offset 0 and 2 at offset 12.
    std::vector<uint8_t> out(12 * lengths.size());
    for (size_t k = 0; k < lengths.size(); ++k) {
        putLe32(out.data() + 12 * k, lengths[k]);
        if (!actual.empty()) putLe32(out.data() + 12 * k + 4, actual[k]);
    }
    return out;
}

TEST(IsoPacking, UnwrittenBytesAreClearedAndReceivedOnesPacked) {
    struct Case {
        const char* name;
        std::vector<uint32_t> lengths;
        std::vector<uint32_t> actual;
        // The size of the data area, cut from the front of abcdefghij. It may exceed the summed
        // packet lengths, as in the area-behind case.
        uint32_t dataLength;
        std::string unpacked;  // '.' for a cleared byte
        std::string packed;
    };
    const Case cases[] = {
        {"all full", {3, 2}, {3, 2}, 5, "abcde", "abcde"},
        {"short packets", {3, 3}, {1, 2}, 6, "a..de.", "ade"},
        {"an empty packet between", {2, 2, 2}, {2, 0, 1}, 6, "ab..e.", "abe"},
        {"actual past its slot counts the slot", {2, 2}, {9, 1}, 4, "abc.", "abc"},
        {"area behind the last slot", {2}, {2}, 5, "ab...", "ab"},
        {"no packets", {}, {}, 3, "...", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same lengths build both arrays: the descriptors without actual lengths, the results
        // with them.
        const std::vector<uint8_t> descriptors = packets(c.lengths, {});
        const std::vector<uint8_t> results = packets(c.lengths, c.actual);
        const auto count = static_cast<uint32_t>(c.lengths.size());
        std::string data = std::string("abcdefghij").substr(0, c.dataLength);
        auto* bytes = reinterpret_cast<uint8_t*>(data.data());

        // Clearing works on a copy, so packing below starts again from the untouched letters.
        std::string unpacked = data;
        clearUnwrittenSlots(descriptors.data(), results.data(), count, c.dataLength,
                            reinterpret_cast<uint8_t*>(unpacked.data()));
        // Cleared bytes are zero; turning them into '.' keeps the expected strings readable. In
        // the short-packets case, slot 0 spans bytes 0 to 2 with actual 1, so b and c clear; slot
        // 1 spans 3 to 5 with actual 2, so f clears, giving a..de.
        for (char& ch : unpacked) {
            if (ch == '\0') ch = '.';
        }
        EXPECT_EQ(unpacked, c.unpacked);

        // kept counts the packed bytes at the front, so only that prefix is compared. In the
        // short-packets case, a followed by de gives ade, which is 3 bytes.
        const uint64_t kept = packReceivedBytes(descriptors.data(), results.data(), count, bytes);
        EXPECT_EQ(data.substr(0, kept), c.packed);
    }
}

}  // namespace
}  // namespace kestrun
