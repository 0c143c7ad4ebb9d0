// Keep-alive: a ping every PingInterval seconds, and a watchdog that has a
// silent connection removed after PingTimeout seconds.
#include <time.h>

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

constexpr std::chrono::seconds kTick{1};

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

}  // namespace

void KeepAlive::refresh() {
    timespec now = monotonicNow();
    MutexLock l(&mu);
    lastReceive = now;
}

void KeepAlive::askRemoval(const char* reason) {
    const char* expected = nullptr;
    (void)removalReason.compare_exchange_strong(expected, reason);
    wake.set();
}

void KeepAlive::refreshOverdue() {
    timespec now = monotonicNow();
    MutexLock l(&mu);
    // The watchdog sets the flag under the lock: a set that races this
    // refresh is seen by the next message.
    if (!pingOverdue.load(std::memory_order_relaxed)) return;
    lastReceive = now;
    pingOverdue.store(false, std::memory_order_relaxed);
}

void Connection::pingSenderThread() {
    const int32_t interval = getIntProperty("PingInterval", 4);
    uint16_t counter = 0;
    while (!closing.load()) {
        // 0 would queue pings without a pause; like a value out of the
        // counter's range it sends none and leaves the watchdog to decide.
        if (interval <= 0 || counter != interval) {
            ++counter;
            if (keepAlive->stop.sleepFor(kTick)) return;
            list_.heapTrim().trimHeapAfterBurst();
            continue;
        }
        // Joined before the removal drains the transmit queue: the ping is
        // written or released there (or here, when the queue is full).
        MessagePtr ping = buildPing();
        (void)queueTransmit(ping);
        counter = 0;
    }
}

void pingWatchdogThread(ConnectionEvents& events, uint16_t id,
                        const std::shared_ptr<KeepAlive>& keepAlive) {
    const int32_t interval = getIntProperty("PingInterval", 4);
    const int32_t timeout = serverSettings().pingTimeout;
    // The removal sets stop before the connection goes; a watchdog that sees
    // it ends without asking for another removal.
    while (!keepAlive->stop.isSet()) {
        // Woken early by the removal's stop, or by a removal asked for.
        (void)keepAlive->wake.sleepFor(kTick);
        if (keepAlive->stop.isSet()) return;
        timespec now = monotonicNow();
        double silence = 0;
        {
            MutexLock l(&keepAlive->mu);
            silence = static_cast<double>(now.tv_sec - keepAlive->lastReceive.tv_sec);
            if (silence > interval) keepAlive->pingOverdue.store(true, std::memory_order_relaxed);
        }
        if (keepAlive->stop.isSet()) return;
        if (const char* reason = keepAlive->removalReason.load()) {
            (void)events.postConnectionRemoval(id, reason);
            return;
        }
        if (silence > timeout) {
            (void)events.postConnectionRemoval(id, "timeout");
            return;
        }
    }
}

void NetworkRequests::handlePongRequest(uint16_t connectionId, const MessageHeader*) {
    std::shared_ptr<KeepAlive> keepAlive;
    connections_.withConnection(connectionId,
                                [&keepAlive](Connection& c) { keepAlive = c.keepAlive; });
    if (keepAlive) keepAlive->refresh();
}

}  // namespace kestrun
