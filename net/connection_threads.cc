// The four threads every connection owns: receive, transmit, dispatch and the
// ping sender (the detached ping watchdog is with them in keepalive.cc).
#include <cerrno>
#include <cstdio>

#include "core/command_line.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/property_store.h"
#include "core/settings.h"
#include "net/connection.h"
#include "net/dispatch.h"
#include "net/frame.h"

namespace kestrun {

namespace {

bool isClosing(uint16_t id) {
    bool closing = true;
    withConnection(id, [&closing](Connection& c) { closing = c.closing; });
    return closing;
}

}  // namespace

void connectionReceiveThread(uint16_t id) {
    Transport* transport = nullptr;
    bool ok = withConnection(id, [&](Connection& c) {
        if (!c.closing) transport = c.transport;
    });
    FrameReader reader;
    FrameResult result = FrameResult::kStopped;
    auto stop = [id] { return isClosing(id); };
    while (ok && transport != nullptr) {
        MessageHeader* m = nullptr;
        result = reader.readFrame(*transport, stop, &m);
        if (result != FrameResult::kMessage) break;
        if (serverSettings().traceMsgs) {
            logDebug("rx:t=%d,a=%u,s=%u", m->type, m->deviceAddress, m->payloadLength);
        }
        bool queued = false;
        withConnection(id, [&](Connection& c) {
            if (c.pingOverdue) {
                clock_gettime(CLOCK_MONOTONIC, &c.lastReceive);
                c.pingOverdue = false;
            }
            if (c.rxQueue == nullptr || c.closing) return;
            c.rxQueue->queuePush(m);
            queued = true;
        });
        if (!queued) {
            freeMessage(m);
            break;
        }
    }

    bool quiet = true;
    withConnection(id, [&](Connection& c) {
        quiet = c.closing || c.txEnded;
        c.rxEnded = true;
    });
    if (quiet) return;
    int err = reader.readErrno();
    if (result == FrameResult::kClosedHeader) {
        logInfo("Connection %d remotely disconnected gracefully (rx msg size)", id);
    } else if (result == FrameResult::kErrorHeader && err == ECONNRESET) {
        logInfo("Connection %d remotely disconnected abruptly (rx msg size)", id);
    } else if (result == FrameResult::kErrorBody && err == ECONNRESET) {
        logInfo("Connection %d remotely disconnected abruptly (rx msg data)", id);
    }
}

void connectionTransmitThread(uint16_t id) {
    FrameWriter writer(getIntProperty("CompressionLimit", 384));
    Transport* transport = nullptr;
    for (;;) {
        Queue<MessageHeader>* queue = nullptr;
        bool live = withConnection(id, [&](Connection& c) {
            if (c.closing) return;
            queue = c.txQueue;
            transport = c.transport;
        });
        if (!live || queue == nullptr) break;
        MessageHeader* m = queue->queuePop();
        if (m == nullptr) break;
        bool more = queue->queueCount() > 0;
        if (serverSettings().traceMsgs) {
            logDebug("tx:t=%d,a=%u,s=%u", m->type, m->deviceAddress, m->payloadLength);
        }
        WriteResult r = writer.writeMessage(*transport, m, more);
        freeMessage(m);
        if (r == WriteResult::kWritten) continue;
        if (r == WriteResult::kClosed) {
            bool log = false;
            withConnection(id, [&](Connection& c) { log = !c.closing && !c.rxEnded; });
            if (log) logInfo("Connection %d remotely disconnected gracefully (tx)", id);
        }
        break;
    }

    bool closing = true;
    withConnection(id, [&](Connection& c) {
        c.txEnded = true;
        closing = c.closing;
    });
    // Nobody would send what the queue keeps collecting: shut the stream so
    // the receive thread ends and the connection goes the normal way.
    if (!closing && transport != nullptr) transport->shutdown();
}

void messageDispatchThread(uint16_t id) {
    const DispatchTable& table = dispatchTable();
    for (;;) {
        Queue<MessageHeader>* queue = nullptr;
        bool live = withConnection(id, [&](Connection& c) {
            if (!c.closing) queue = c.rxQueue;
        });
        if (!live || queue == nullptr) return;
        MessagePtr m(queue->queuePop());
        if (!m) return;
        if (MessageHandler handler = table[m->type]) handler(id, m);
    }
}

}  // namespace kestrun
