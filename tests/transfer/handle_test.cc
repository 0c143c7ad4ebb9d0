// The usbfs handle guard: no call ever reaches a closed handle.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/transfer/fake_usbfs.h"
#include "transfer/usbfs_handle.h"

namespace kestrun {
namespace {

// Twenty rounds give the close many different interleavings with the user threads.
TEST(UsbfsHandle, CloseWhileOtherThreadsSubmit) {
    for (int round = 0; round < 20; ++round) {
        auto fake = std::make_shared<test::FakeDevice>();
        UsbfsHandle handle(fake->open());
        std::atomic<int> done{0};
        std::atomic<int> refused{0};
        std::vector<std::thread> users;
        for (int t = 0; t < 4; ++t) {
            users.emplace_back([&] {
                usbdevfs_urb urb{};
                usbdevfs_urb* urbp = &urb;
                // Until the close refuses this thread: it must never see the
                // device behind a closed handle, however the calls interleave.
                for (;;) {
                    // Through the handle, setInterface returns its unscripted 0 while the handle
                    // is open and -ENODEV once it is closed, which ends the loop.
                    int r = handle.call([&](Usbfs& u) {
                        (void)u.pollOut(0);
                        return u.setInterface(0, 0);
                    });
                    (void)handle.call([&](Usbfs& u) { return u.discardUrb(urbp); });
                    if (r == -ENODEV) {
                        ++refused;
                        break;
                    }
                }
                ++done;
            });
        }
        while (fake->calls().size() < 10) std::this_thread::yield();
        handle.close();
        EXPECT_TRUE(fake->closed());
        EXPECT_FALSE(handle.isOpen());
        for (auto& t : users) t.join();
        // Zero means no call reached the device after the handle closed it, not even from threads
        // caught mid-call.
        EXPECT_EQ(fake->callsAfterClose(), 0);
        // All four threads saw the refusal, so none is left looping.
        EXPECT_EQ(refused.load(), 4);
    }
}

TEST(UsbfsHandle, ReopenInstallsANewDevice) {
    auto first = std::make_shared<test::FakeDevice>();
    auto second = std::make_shared<test::FakeDevice>();
    UsbfsHandle handle(first->open());
    // reopen closes the first device before installing the second.
    handle.reopen(second->open());
    EXPECT_TRUE(first->closed());
    EXPECT_EQ(handle.call([](Usbfs& u) { return u.resetDevice(); }), 0);
    EXPECT_TRUE(first->calls().empty());
    EXPECT_EQ(second->calls(), std::vector<std::string>{"resetDevice"});
    handle.close();
    // After close, the call is refused without reaching either device.
    EXPECT_EQ(handle.call([](Usbfs& u) { return u.resetDevice(); }), -ENODEV);
}

}  // namespace
}  // namespace kestrun
