// The four threads every connection owns: receive, transmit, dispatch and the
// ping sender (the detached ping watchdog is with them in keepalive.cc).
//
// Each runs on a reference to its Connection, which removeConnection joins
// before it destroys the object, and checks the closing flag without the
// connection list's lock.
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

void Connection::connectionReceiveThread() {
    FrameReader reader;
    FrameResult result = FrameResult::kStopped;
    const std::function<bool()> stop = [this] { return closing.load(); };
    const bool trace = serverSettings().traceMsgs;
    while (waitForDispatchRoom()) {
        MessageHeader* m = nullptr;
        result = reader.readFrame(*transport_, stop, &m);
        if (result != FrameResult::kMessage) break;
        keepAlive->refreshIfOverdue();
        if (trace) logDebug("rx:t=%d,a=%u,s=%u", m->type, m->deviceAddress, m->payloadLength);
        // A message queued after closing was set is released by the removal's
        // drain, unhandled: the dispatch thread looks at the flag first.
        {
            MutexLock l(&rxMu_);
            rxBytes_ += messageSize(m);
        }
        rxMessages_.queuePush(m);
    }

    bool quiet = closing.load() || txEnded.load();
    rxEnded.store(true);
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

void Connection::connectionTransmitThread() {
    FrameWriter writer(getIntProperty("CompressionLimit", 384));
    const bool trace = serverSettings().traceMsgs;
    MessageHeader* batch[kMaxBatch];
    bool stopItem = false;
    while (!stopItem && !closing.load()) {
        batch[0] = txMessages_.queuePop();
        if (batch[0] == nullptr) break;
        // What is already queued goes out with it in one write; the pop that
        // finds the queue empty also says that no further frame is waiting.
        size_t n = 1;
        bool more = false;
        while (n < kMaxBatch && txMessages_.queueTryPop(&batch[n])) {
            if (batch[n] == nullptr) {
                stopItem = true;
                break;
            }
            ++n;
        }
        if (n == kMaxBatch) more = txMessages_.queueCount() > 0;
        if (trace) {
            for (size_t i = 0; i < n; ++i) {
                MessageHeader* m = batch[i];
                logDebug("tx:t=%d,a=%u,s=%u", m->type, m->deviceAddress, m->payloadLength);
            }
        }
        WriteResult r = writer.writeMessages(*transport_, batch, n, more);
        size_t written = 0;
        for (size_t i = 0; i < n; ++i) {
            written += messageSize(batch[i]);
            freeMessage(batch[i]);
        }
        txBytes_.fetch_sub(written);
        messagesFreed(written);
        if (r == WriteResult::kWritten) continue;
        if (r == WriteResult::kClosed && !closing.load() && !rxEnded.load()) {
            logInfo("Connection %d remotely disconnected gracefully (tx)", id);
        }
        break;
    }

    txEnded.store(true);
    // Nobody would send what the queue keeps collecting: shut the stream so
    // the receive thread ends and the connection goes the normal way.
    if (!closing.load()) transport_->shutdown();
}

void Connection::messageDispatchThread() {
    const DispatchTable& table = dispatchTable();
    while (!closing.load()) {
        MessagePtr m(rxMessages_.queuePop());
        if (!m) return;
        // Counted until handled: a handler that waits holds the client back.
        const size_t size = messageSize(m.get());
        if (MessageHandler handler = table[m->type]) handler(id, m);
        m.reset();
        dispatched(size);
        messagesFreed(size);
    }
}

}  // namespace kestrun
