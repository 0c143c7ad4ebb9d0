// Keep-alive: a ping every PingInterval seconds, and a watchdog that has a
// silent connection removed after PingTimeout seconds. The ping sender keeps
// both deadlines; the watchdog only asks for the removal (it may wait for it
// while the removal joins the ping sender).
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "core/command_line.h"
#include "core/little_endian.h"
#include "core/platform.h"
#include "core/property_store.h"
#include "core/settings.h"
#include "net/connection.h"
#include "net/connection_events.h"
#include "net/connection_list.h"
#include "net/dispatch.h"
#include "net/network_requests.h"

namespace kestrun {

namespace {

MessagePtr buildPing() {
    MessagePtr ping(allocMessage(MSG_PING, 4));
    uint32_t now = static_cast<uint32_t>(time(nullptr));
    putLe32(messagePayload(ping.get()), now);
    return ping;
}

timespec monotonicNow() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

int32_t clampSeconds(int64_t s) {
    return static_cast<int32_t>(std::clamp<int64_t>(s, INT32_MIN, INT32_MAX));
}

// CLOCK_MONOTONIC's whole second as a steady_clock moment (libstdc++'s
// steady_clock is CLOCK_MONOTONIC).
std::chrono::steady_clock::time_point atSecond(int64_t second) {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(second));
}

}  // namespace

int32_t KeepAlive::coarseSeconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return clampSeconds(now.tv_sec);
}

void KeepAlive::noteReceiveLocked(const timespec& now) {
    lastReceive = now;
    // Only whole seconds count: overdue once the seconds differ by more
    // than the interval.
    overdueFrom.store(clampSeconds(static_cast<int64_t>(now.tv_sec) + interval + 1),
                      std::memory_order_relaxed);
}

void KeepAlive::start(int32_t pingInterval) {
    MutexLock l(&mu);
    interval = pingInterval;
    noteReceiveLocked(lastReceive);
}

void KeepAlive::refresh() {
    timespec now = monotonicNow();
    MutexLock l(&mu);
    noteReceiveLocked(now);
}

void KeepAlive::askRemoval(const char* reason) {
    const char* expected = nullptr;
    (void)removalReason.compare_exchange_strong(expected, reason);
    wakeWatchdog();
}

void KeepAlive::wakeWatchdog() {
    MutexLock l(&mu);
    changed.signalAll();
}

void KeepAlive::stop() {
    MutexLock l(&mu);
    stopped = true;
    changed.signalAll();
}

const char* KeepAlive::waitForRemoval() {
    MutexLock l(&mu);
    while (!stopped && removalReason.load() == nullptr) changed.wait(&mu);
    // The removal sets stop before the connection goes; a watchdog that sees
    // it ends without asking for another removal.
    return stopped ? nullptr : removalReason.load();
}

void KeepAlive::refreshOverdue() {
    timespec now = monotonicNow();
    MutexLock l(&mu);
    // The flag is set under the lock: a set that races this refresh is seen
    // by the next message.
    if (!pingOverdue.load(std::memory_order_relaxed) &&
        static_cast<int64_t>(now.tv_sec) - lastReceive.tv_sec <= interval) {
        return;
    }
    noteReceiveLocked(now);
    pingOverdue.store(false, std::memory_order_relaxed);
}

bool KeepAlive::waitForPing(std::chrono::steady_clock::time_point nextPing, int64_t timeout) {
    MutexLock l(&mu);
    while (!stopped) {
        const int64_t now = monotonicNow().tv_sec;
        const int64_t last = lastReceive.tv_sec;
        if (now - last > interval) pingOverdue.store(true, std::memory_order_relaxed);
        if (removalReason.load() == nullptr && now - last > timeout) {
            removalReason.store("timeout");
            changed.signalAll();
        }
        if (removalReason.load() != nullptr) {
            // The watchdog asks for the removal; nothing is due until that
            // stops this thread.
            changed.wait(&mu);
            continue;
        }
        if (std::chrono::steady_clock::now() >= nextPing) return true;
        // Until the ping is due or the silence passes PingTimeout, unless a
        // stop or a removal wanted comes first; a pong only moves the second
        // deadline later, so it needs no wake.
        (void)changed.waitUntil(&mu, std::min(nextPing, atSecond(last + timeout + 1)));
    }
    return false;
}

void Connection::pingSenderThread() {
    using Clock = std::chrono::steady_clock;
    const int32_t interval = getIntProperty("PingInterval", 4);
    const int64_t timeout = serverSettings().pingTimeout;
    // 0 would queue pings without a pause; like a value beyond 65535 it
    // sends none and leaves the silence to decide.
    const bool pings = interval > 0 && interval <= 65535;
    keepAlive->start(interval);
    auto nextPing =
        pings ? Clock::now() + std::chrono::seconds(interval) : Clock::time_point::max();
    while (keepAlive->waitForPing(nextPing, timeout)) {
        // Joined before the removal drains the transmit queue: the ping is
        // written, or released there (or here, when the queue is full).
        // Written from here when nothing waits to be sent, so that the
        // transmit thread need not wake for it.
        {
            MessagePtr ping = buildPing();
            if (offerTransmit(ping) == Offer::kWriteNow) writeNow(std::move(ping));
        }
        list_.heapTrim().trimHeapAfterBurst();
        nextPing = std::max(nextPing + std::chrono::seconds(interval), Clock::now());
    }
}

void pingWatchdogThread(ConnectionEvents& events, uint16_t id,
                        const std::shared_ptr<KeepAlive>& keepAlive) {
    if (const char* reason = keepAlive->waitForRemoval()) {
        (void)events.postConnectionRemoval(id, reason);
    }
}

void NetworkRequests::handlePongRequest(uint16_t connectionId, const MessageHeader*) {
    std::shared_ptr<KeepAlive> keepAlive;
    connections_.withConnection(connectionId,
                                [&keepAlive](Connection& c) { keepAlive = c.keepAlive; });
    if (keepAlive) keepAlive->refresh();
}

}  // namespace kestrun
