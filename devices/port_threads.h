// The short detached work of the hub ports: the clients' port status and
// port power requests, on a pool of a few threads with a bounded queue, and
// the power cycle of the "power_cycle_port" hook, on a counted thread of its
// own (the administrator's hook is never queued behind a client).
//
// close (shutdown, before the devices are unmanaged) refuses new work, drops
// the requests still waiting, cuts a power cycle's pause short so that the
// port is switched on again at once, and waits for the rest to end; each is
// bounded by its control transfers' time-outs. Any thread may start one.
// The hub ports own one, as their last member: its groups wait for their
// threads before what those use goes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "core/thread_group.h"

namespace kestrun {

// The clients' port requests: this many at once, this many more waiting;
// one connection's run one at a time, so that a hub that takes its time-out
// holds only that client's requests.
constexpr int kPortRequestThreads = 4;
constexpr size_t kPortRequestsWaiting = 64;
constexpr int kPortRequestThreadsEach = 1;

class PortThreads {
  public:
    PortThreads() = default;
    PortThreads(const PortThreads&) = delete;
    PortThreads& operator=(const PortThreads&) = delete;

    // A connection's request: 1 when body runs now or after the requests
    // before it; else -errno, as ThreadGroup::submit gives it (the refusal
    // logged at most once an interval): too many wait, closed, or no thread.
    // body is dropped then. Accepted, it may still be pushed out of the queue
    // by another connection's (ThreadGroup::submit): dropped runs instead.
    [[nodiscard]] int submitRequest(uint16_t connectionId, std::function<void()> body,
                                    std::function<void()> dropped) {
        return requests_.submit(connectionId, std::move(body), std::move(dropped));
    }
    // 0 when the thread runs; -ESHUTDOWN once closed, or the -errno of a
    // thread the system refused (body is then not run).
    [[nodiscard]] int startThread(std::function<void()> body);
    // The pause inside a port thread: true after the full delay, false when
    // close cut it short.
    bool pause(std::chrono::milliseconds delay) { return cycles_.pause(delay); }

    // Refuses new port work, wakes the pauses, waits until none runs.
    void close();
    // Takes port work again (start-up; tests between cases).
    void reopen();
    // Waits until no port work waits or runs, without closing (tests).
    void waitIdle();

  private:
    ThreadGroup requests_{"a port request", kPortRequestThreads, kPortRequestsWaiting,
                          kPortRequestThreadsEach};
    ThreadGroup cycles_{nullptr, ThreadGroup::kUnbounded, 0};
};

}  // namespace kestrun
