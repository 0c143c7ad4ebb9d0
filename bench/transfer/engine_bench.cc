// engine_bench: control round trips through the transfer engine on a scripted
// device that completes every URB at once, against the same number of bare
// hand-overs (caller -> worker -> reaper -> caller) with a mutex and a
// condition each. The ratio is what the engine adds on top of its threads.
//
//   engine_bench [ROUNDS [engine]]   (engine: no baseline, for callgrind)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/mutex.h"
#include "tests/support/one_device_directory.h"
#include "tests/transfer/fake_usbfs.h"
#include "transfer/transfer_engine.h"

namespace kestrun {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kAddress = 1;

// One reply at a time: the caller waits for it before the next request.
struct Waiter {
    Mutex mu;
    CondVar cv{&mu};
    bool done GUARDED_BY(mu) = false;
    void signal() {
        MutexLock l(&mu);
        done = true;
        cv.signal();
    }
    void wait() {
        MutexLock l(&mu);
        while (!done) cv.wait(&mu);
        done = false;
    }
};

struct SignalOnDone final : RequestCompletion {
    explicit SignalOnDone(Waiter& w) : waiter(w) {}
    void requestDone(const TransferResult&) override { waiter.signal(); }
    Waiter& waiter;
};

double engineRoundTripUs(int rounds, bool charged) {
    auto fake = std::make_shared<test::FakeDevice>();
    fake->setAutoComplete([](usbdevfs_urb* u) {
        u->status = 0;
        u->actual_length = u->buffer_length - 8;
        return true;
    });
    TransferSettings settings;
    settings.limits.urbSizeLimit = kLargeUrbSizeLimit;
    const uint16_t holder = charged ? 5 : 0;
    if (charged) settings.limits.usbfsMemoryBytes = 64 << 20;
    auto device = std::make_unique<DeviceTransferState>(kAddress, fake->open(), "bench");
    device->holderConnectionId.store(holder);
    testing::OneDeviceDirectory directory(device.get());
    TransferEngine engine(&directory, nullptr, settings);
    if (engine.startCancelPendingThread() != 0 || engine.startDeviceWorker(*device) != 1 ||
        engine.startUrbReaper(*device) != 1 || engine.startCompletionDispatcher(*device) != 1) {
        fprintf(stderr, "threads did not start\n");
        exit(1);
    }
    uint8_t in[18];
    Waiter waiter;
    SignalOnDone done(waiter);
    Clock::time_point start;
    for (int i = -rounds / 10; i < rounds; ++i) {  // the first tenth warms up
        if (i == 0) start = Clock::now();
        ControlTransferRequest r;
        r.setup = {0x80, 6, 0x0100, 0, 18};
        r.inData = in;
        engine.queueDeviceRequest(kAddress, holder, new DeviceRequest(r, done));
        waiter.wait();
    }
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    engine.stopUrbReaper(*device);
    engine.stopCompletionDispatcher(*device);
    device->handle.close();
    engine.stopDeviceWorker(*device);
    (void)engine.releaseDeviceTransfers(*device);
    engine.stopTransferThreads();
    return us / rounds;
}

// The same three hand-overs between two threads and the caller, bare.
double handOverRoundTripUs(int rounds) {
    Waiter toWorker, toReaper, toCaller;
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        for (;;) {
            toWorker.wait();
            if (stop.load()) return;
            toReaper.signal();
        }
    });
    std::thread reaper([&] {
        for (;;) {
            toReaper.wait();
            if (stop.load()) return;
            toCaller.signal();
        }
    });
    Clock::time_point start;
    for (int i = -rounds / 10; i < rounds; ++i) {
        if (i == 0) start = Clock::now();
        toWorker.signal();
        toCaller.wait();
    }
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    stop.store(true);
    toWorker.signal();
    toReaper.signal();
    worker.join();
    reaper.join();
    return us / rounds;
}

// Nanoseconds per take and give, threads at once, each its own holder.
double shareTakeGiveNs(int rounds, int threads) {
    UsbfsMemoryShares shares;
    shares.setLimit(64 << 20);
    std::vector<std::thread> workers;
    const Clock::time_point start = Clock::now();
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&shares, rounds, t] {
            const auto holder = static_cast<uint16_t>(t + 1);
            for (int i = 0; i < rounds; ++i) {
                if (shares.take(holder, 16384 + 512)) shares.give(holder, 16384 + 512);
            }
        });
    }
    for (std::thread& w : workers) w.join();
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / rounds;
}

}  // namespace
}  // namespace kestrun

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? atoi(argv[1]) : 20000;
    const bool engineOnly = argc > 2 && std::string(argv[2]) == "engine";
    const double base = engineOnly ? 1 : kestrun::handOverRoundTripUs(rounds);
    const double engine = kestrun::engineRoundTripUs(rounds, false);
    printf("control round trip: engine %.2f us, bare hand-overs %.2f us, ratio %.2f\n", engine,
           base, engine / base);
    const double charged = kestrun::engineRoundTripUs(rounds, true);
    printf("charged to a connection's usbfs share: engine %.2f us, ratio %.2f\n", charged,
           charged / base);
    printf("usbfs share take and give, 4 threads: %.1f ns\n",
           kestrun::shareTakeGiveNs(rounds * 50, 4));
    return 0;
}
