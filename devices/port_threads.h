// The short detached threads of the hub ports: a client's port status and
// port power requests, and the power cycle of the "power_cycle_port" hook.
//
// They are counted. closePortThreads (shutdown, before the devices are
// unmanaged) refuses new ones, cuts a power cycle's pause short so that the
// port is switched on again at once, and waits for every one to end; each is
// bounded by its control transfers' time-outs. Any thread may start one.
#pragma once

#include <chrono>
#include <functional>

namespace kestrun {

// 0 when the thread runs; -ESHUTDOWN once closed, or the -errno of a thread
// the system refused (body is then not run).
[[nodiscard]] int startPortThread(std::function<void()> body);

// The pause inside a port thread: true after the full delay, false when
// closePortThreads cut it short.
bool portThreadPause(std::chrono::milliseconds delay);

// Refuses new port threads, wakes the pauses, waits until none runs.
void closePortThreads();
// Takes port threads again (start-up; tests between cases).
void reopenPortThreads();
// Waits until no port thread runs, without closing (tests).
void waitPortThreadsIdle();

}  // namespace kestrun
