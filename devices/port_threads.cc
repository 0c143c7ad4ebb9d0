#include "devices/port_threads.h"

#include "core/thread_group.h"

namespace kestrun {

namespace {

// Never destroyed, as every pool: a port thread may still be ending when
// static objects go.
struct PortThreads {
    ThreadGroup requests{"a port request", kPortRequestThreads, kPortRequestsWaiting};
    // Each power cycle on a thread of its own, never queued.
    ThreadGroup cycles{nullptr, ThreadGroup::kUnbounded, 0};
};
PortThreads& portThreads() {
    static auto* threads = new PortThreads;
    return *threads;
}

}  // namespace

int submitPortRequest(std::function<void()> body) {
    return portThreads().requests.submit(std::move(body));
}

int startPortThread(std::function<void()> body) {
    int r = portThreads().cycles.submit(std::move(body));
    return r == 1 ? 0 : r;
}

bool portThreadPause(std::chrono::milliseconds delay) {
    return portThreads().cycles.pause(delay);
}

void closePortThreads() {
    PortThreads& p = portThreads();
    p.requests.close();
    p.cycles.stop();
    p.requests.waitIdle();
}

void reopenPortThreads() {
    PortThreads& p = portThreads();
    p.requests.reopen();
    p.cycles.reopen();
}

void waitPortThreadsIdle() {
    PortThreads& p = portThreads();
    p.requests.waitIdle();
    p.cycles.waitIdle();
}

}  // namespace kestrun
