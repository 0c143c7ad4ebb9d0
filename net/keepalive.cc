// Keep-alive: a ping every PingInterval seconds, and a watchdog that has a
// silent connection removed after PingTimeout seconds.
#include <time.h>

#include <cstring>

#include "core/command_line.h"
#include "core/platform.h"
#include "core/property_store.h"
#include "core/settings.h"
#include "net/connection.h"
#include "net/connection_events.h"
#include "net/dispatch.h"

namespace kestrun {

namespace {

constexpr std::chrono::seconds kTick{1};

bool liveConnection(uint16_t id) {
    bool live = false;
    withConnection(id, [&live](Connection& c) { live = !c.closing; });
    return live;
}

MessageHeader* buildPing() {
    MessageHeader* ping = allocMessage(MSG_PING, 4);
    uint32_t now = static_cast<uint32_t>(time(nullptr));
    memcpy(messagePayload(ping), &now, sizeof now);
    return ping;
}

}  // namespace

void pingSenderThread(uint16_t id, std::shared_ptr<StopEvent> stop) {
    const int32_t interval = getIntProperty("PingInterval", 4);
    uint16_t counter = 0;
    while (liveConnection(id)) {
        // 0 would queue pings without a pause; like a value out of the
        // counter's range it sends none and leaves the watchdog to decide.
        if (interval <= 0 || counter != interval) {
            ++counter;
            if (stop->sleepFor(kTick)) return;
            continue;
        }
        MessageHeader* ping = buildPing();
        bool queued = false;
        withConnection(id, [&](Connection& c) {
            if (c.closing || c.txQueue == nullptr) return;
            c.txQueue->queuePush(ping);
            queued = true;
        });
        if (!queued) freeMessage(ping);
        counter = 0;
    }
}

void pingWatchdogThread(uint16_t id, std::shared_ptr<StopEvent> stop) {
    const int32_t interval = getIntProperty("PingInterval", 4);
    const int32_t timeout = serverSettings().pingTimeout;
    for (;;) {
        if (!liveConnection(id)) return;
        if (stop->sleepFor(kTick)) return;
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        double silence = 0;
        bool live = withConnection(id, [&](Connection& c) {
            if (c.closing) return;
            silence = static_cast<double>(now.tv_sec - c.lastReceive.tv_sec);
            if (silence > interval) c.pingOverdue = true;
        });
        // A connection already gone, or being removed, needs no removal.
        if (!live || stop->isSet()) return;
        if (silence > timeout) {
            (void)connectionEvents().postConnectionRemoval(id, "timeout");
            return;
        }
    }
}

void handlePongRequest(uint16_t connectionId, const MessageHeader*) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    withConnection(connectionId, [&now](Connection& c) { c.lastReceive = now; });
}

}  // namespace kestrun
