// Transfer buffers mapped from a device's handle: reuse by device, endpoint
// and size, the heap fallback, EACCES, and the reaper's passes driven one at a
// time, with the unmapping counted.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/one_device_directory.h"
#include "tests/transfer/fake_usbfs.h"
#include "transfer/transfer_engine.h"
#include "transfer/zero_copy_buffers.h"

namespace kestrun {
namespace {

constexpr uint32_t kAddress = 112;

class ZeroCopyTest : public ::testing::Test {
  protected:
    // Builds the device with zero copy allowed and lists it in the directory, so allocations for
    // kAddress map buffers through the fake device's handle.
    ZeroCopyTest() {
        device_ = std::make_unique<DeviceTransferState>(kAddress, fake_->open(), "/sys/x/1-1.2");
        device_->zeroCopyAllowed.store(true);
        directory_.set(device_.get());
    }
    // Counts mappings as the fake's recorded calls whose names start with mapBuffer; rfind at
    // position 0 is a prefix test.
    size_t maps() {
        auto calls = fake_->calls();
        return static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [](const auto& c) {
            return c.rfind("mapBuffer", 0) == 0;
        }));
    }
    // The device goes as an unmanage takes it: handle closed, then released;
    // how many buffers are still held.
    size_t unplug() {
        device_->handle.close();
        size_t held = buffers_.releaseDevice(*device_);
        directory_.set(nullptr);
        return held;
    }

    // Members are built in declaration order. fake_ exists before the constructor body opens it,
    // directory_ exists before buffers_ takes its address, and unmapped_ outlives buffers_, whose
    // unmap callback records each size before munmap.
    std::shared_ptr<test::FakeDevice> fake_ = std::make_shared<test::FakeDevice>();
    testing::OneDeviceDirectory directory_;
    std::unique_ptr<DeviceTransferState> device_;
    std::vector<size_t> unmapped_;
    ZeroCopyBuffers buffers_{&directory_, ZeroCopySettings{}, [this](void* a, size_t n) {
                                 unmapped_.push_back(n);
                                 ::munmap(a, n);
                             }};
};

TEST_F(ZeroCopyTest, ReusesAFreeBufferOfTheSameEndpointThatIsLargeEnough) {
    uint8_t* first;
    {
        TransferBuffer b = buffers_.allocTransferBuffer(kAddress, 0x81, 65536, 0);
        ASSERT_TRUE(b);
        first = b.data();
        // Held: a second transfer of the endpoint needs a mapping of its own.
        TransferBuffer other = buffers_.allocTransferBuffer(kAddress, 0x81, 65536, 0);
        ASSERT_TRUE(other);
        EXPECT_NE(other.data(), first);
    }
    // Both mappings are free again once the block ends, ready for reuse by the cases below.
    EXPECT_EQ(maps(), 2u);
    struct Case {
        const char* name;
        uint8_t endpoint;
        size_t size;
        bool newMapping;
    } cases[] = {
        {"same size again", 0x81, 65536, false},
        {"smaller", 0x81, 32768, false},
        {"another endpoint", 0x02, 1024, true},
        {"larger than any", 0x81, 131072, true},
    };
    // Each case's buffer is released at the end of its iteration, so later cases find it free. The
    // 131072 case finds nothing large enough and adds the fourth mapping.
    for (const Case& c : cases) {
        size_t before = maps();
        TransferBuffer b = buffers_.allocTransferBuffer(kAddress, c.endpoint, c.size, 0);
        ASSERT_TRUE(b) << c.name;
        EXPECT_GE(b.size(), c.size) << c.name;
        EXPECT_EQ(maps() - before, c.newMapping ? 1u : 0u) << c.name;
    }
    EXPECT_EQ(buffers_.mappedCount(), 4u);
    EXPECT_TRUE(unmapped_.empty());
}

TEST_F(ZeroCopyTest, FallsBackToTheHeapWithoutAMapping) {
    struct Case {
        const char* name;
        size_t size;
        size_t minimum;
        uint32_t address;
    } cases[] = {
        {"below the minimum", 55 + 45, 16384, kAddress},
        {"a device not listed", 65536, 0, 999},
    };
    for (const Case& c : cases) {
        // A false TransferBuffer means no mapping was made and the transfer has to use heap
        // memory.
        EXPECT_FALSE(buffers_.allocTransferBuffer(c.address, 0x81, c.size, c.minimum)) << c.name;
    }
    // Minimum 0 maps whatever the size (OUT data).
    EXPECT_TRUE(buffers_.allocTransferBuffer(kAddress, 0x02, 10, 0));
    EXPECT_EQ(maps(), 1u);

    // With zero copy off for the device, no mapping is even tried, so the count stays at 1.
    device_->zeroCopyAllowed.store(false);
    EXPECT_FALSE(buffers_.allocTransferBuffer(kAddress, 0x81, 65536, 0));
    EXPECT_EQ(maps(), 1u);
}

TEST_F(ZeroCopyTest, AMappingRefusedWithEaccesTurnsZeroCopyOffForTheDevice) {
    // The fake fails the first mapping with ENOMEM and the second with EACCES.
    fake_->scriptResults("mapBuffer", {-ENOMEM, -EACCES});
    EXPECT_FALSE(buffers_.allocTransferBuffer(kAddress, 0x81, 65536, 0));
    EXPECT_TRUE(device_->zeroCopyAllowed.load()) << "ENOMEM is only this buffer's";
    EXPECT_FALSE(buffers_.allocTransferBuffer(kAddress, 0x81, 65536, 0));
    EXPECT_FALSE(device_->zeroCopyAllowed.load());
    EXPECT_FALSE(buffers_.allocTransferBuffer(kAddress, 0x81, 65536, 0));
    EXPECT_EQ(maps(), 2u) << "no mapping is tried once refused";
    EXPECT_EQ(buffers_.mappedCount(), 0u);
}

TEST_F(ZeroCopyTest, AFreeBufferIsUnmappedOnTheSecondPassUnlessReusedBetween) {
    (void)buffers_.allocTransferBuffer(kAddress, 0x81, 4096, 0);
    TransferBuffer held = buffers_.allocTransferBuffer(kAddress, 0x82, 8192, 0);
    buffers_.reapPass();  // marks the free one
    {
        // Reuse clears the mark.
        TransferBuffer again = buffers_.allocTransferBuffer(kAddress, 0x81, 4096, 0);
        ASSERT_TRUE(again);
    }
    // After the reuse, this pass only marks the buffer again; the next pass unmaps it.
    buffers_.reapPass();
    EXPECT_TRUE(unmapped_.empty());
    buffers_.reapPass();
    EXPECT_EQ(unmapped_, std::vector<size_t>{4096});
    // One in use stays, however many passes.
    buffers_.reapPass();
    buffers_.reapPass();
    EXPECT_EQ(buffers_.mappedCount(), 1u);
    // Once released, the 0x82 buffer takes two passes like any other free buffer.
    held.reset();
    buffers_.reapPass();
    buffers_.reapPass();
    EXPECT_EQ(buffers_.mappedCount(), 0u);
}

// A mapping keeps the device's usbfs file open: none may wait for a pass.
TEST_F(ZeroCopyTest, BuffersOfADeviceThatIsGoneAreUnmappedOnceFree) {
    // Three buffers: one held by a TransferBuffer, one kept as a raw pointer through keepInUse and
    // given back with releaseAt, and one free at once.
    TransferBuffer held = buffers_.allocTransferBuffer(kAddress, 0x81, 4096, 0);
    uint8_t* kept = buffers_.allocTransferBuffer(kAddress, 0x82, 8192, 0).keepInUse();
    (void)buffers_.allocTransferBuffer(kAddress, 0x83, 16384, 0);
    // The free buffer is unmapped during the release and the two in use are counted. Each of those
    // is unmapped as soon as it is given back, with no pass needed.
    EXPECT_EQ(unplug(), 2u);
    EXPECT_EQ(unmapped_, std::vector<size_t>{16384});
    held.reset();
    EXPECT_EQ(unmapped_, (std::vector<size_t>{16384, 4096}));
    buffers_.releaseAt(kept);
    EXPECT_EQ(unmapped_, (std::vector<size_t>{16384, 4096, 8192}));
    EXPECT_EQ(buffers_.mappedCount(), 0u);

    // The device back under the same address never meets an old mapping.
    fake_ = std::make_shared<test::FakeDevice>();
    device_ = std::make_unique<DeviceTransferState>(kAddress, fake_->open(), "/sys/x/1-1.2");
    device_->zeroCopyAllowed.store(true);
    directory_.set(device_.get());
    (void)buffers_.allocTransferBuffer(kAddress, 0x81, 4096, 0);
    EXPECT_EQ(maps(), 1u);
}

TEST_F(ZeroCopyTest, TheReaperThreadStartsAgainAfterAStop) {
    // startReaper returns 0 on success, and a second start must also succeed after stopReaper.
    ASSERT_EQ(buffers_.startReaper(), 0);
    buffers_.stopReaper();
    ASSERT_EQ(buffers_.startReaper(), 0);
}

}  // namespace
}  // namespace kestrun
