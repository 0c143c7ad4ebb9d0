// The four threads every connection owns: receive, transmit, dispatch and the
// ping sender (the detached ping watchdog is with them in keepalive.cc).
//
// Each runs on a reference to its Connection, which removeConnection joins
// before it destroys the object, and checks the closing flag without the
// connection list's lock.
#include <cerrno>
#include <cstdio>
#include <utility>

#include "core/command_line.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/property_store.h"
#include "core/settings.h"
#include "net/connection.h"
#include "net/connection_list.h"
#include "net/dispatch.h"
#include "net/frame.h"

namespace kestrun {

void Connection::connectionReceiveThread() {
    FrameReader reader(this, budget_.bounds().message);
    FrameResult result = FrameResult::kStopped;
    const std::function<bool()> stop = [this] { return closing.load(); };
    const bool trace = serverSettings().traceMsgs;
    while (waitForDispatchRoom()) {
        MessagePtr m;
        result = reader.readFrame(*transport_, stop, &m);
        if (result != FrameResult::kMessage) break;
        keepAlive->refreshIfOverdue();
        if (trace)
            logDebug("rx:t=%d,a=%u,s=%u", m->type, m->deviceAddress.get(), m->payloadLength.get());
        dispatchOrQueue(std::move(m));
    }

    if (closing.load()) {
        rxEnded.store(true);
        return;
    }
    // Nothing more is read from this client, so the connection only holds
    // its threads and descriptor: the watchdog has it removed at once rather
    // than after a silence of PingTimeout. EPROTO: the stream's own protocol
    // broke (a TLS record that does not decrypt or parse, an alert); a frame
    // refused or any other failure is a read error too; the peer's close or
    // reset, or the stream the transmit thread shut after a failed write, is
    // the peer's leaving.
    const int err = reader.readErrno();
    const bool broken = err == EPROTO;
    const bool left = result == FrameResult::kClosedHeader || result == FrameResult::kClosedBody ||
                      err == ECONNRESET || err == EPIPE || txEnded.load();
    // It holds no place from now on: under churn, connections whose peers
    // left must not keep newcomers out while they wait for their removal.
    // One that gave way to another address was shut for that, and ends
    // without a line of its own.
    const bool gaveWay = leaving.exchange(true);
    keepAlive->askRemoval(left && !broken ? "remotely disconnected" : "read error");
    // Nothing is read or written for a peer that has gone: its descriptor
    // goes back now, not when the removal runs. One that holds a device
    // keeps its stream for the unbind notices of its removal.
    if (left && !broken && !list_.holdsBinding(id)) transport_->closeEarly();
    bool quiet = txEnded.load() || gaveWay;
    rxEnded.store(true);
    if (quiet) return;
    if (result == FrameResult::kClosedHeader) {
        logInfo("Connection %d remotely disconnected gracefully (rx msg size)", id);
    } else if (result == FrameResult::kErrorHeader && (err == ECONNRESET || broken)) {
        logInfo("Connection %d remotely disconnected abruptly (rx msg size)", id);
    } else if (result == FrameResult::kErrorBody && (err == ECONNRESET || broken)) {
        logInfo("Connection %d remotely disconnected abruptly (rx msg data)", id);
    }
}

void Connection::dispatchOrQueue(MessagePtr m) {
    const size_t size = messageSize(m.get());
    if (queuedForDispatch(m, size)) return;
    runHandler(m);
    m.reset();
    share_.releaseReceived(size);
    list_.heapTrim().messagesFreed(size);
}

bool Connection::queuedForDispatch(MessagePtr& m, size_t size) {
    const bool neverWaits = dispatch_[m->type].neverWaits;
    bool wake = false;
    {
        MutexLock l(&rxMu_);
        // Nothing queued or running on the dispatch thread (its bytes are
        // counted until handled), and only this thread queues there.
        if (neverWaits && rxBytes_ == 0 && !closing.load()) return false;
        // A message queued after closing was set is released by the
        // removal's drain, unhandled: the dispatch thread looks at the flag
        // first.
        rxBytes_ += size;
        rxMessages_.push_back(std::move(m));
        wake = rxMessages_.size() == 1;
    }
    // After the unlock, so that the dispatch thread wakes to a free lock;
    // this thread is joined before the record goes.
    if (wake) rxReady_.signal();
    return true;
}

void Connection::connectionTransmitThread() {
    const bool trace = serverSettings().traceMsgs;
    MessagePtr batch[kMaxBatch];
    MessageHeader* frames[kMaxBatch];
    WriteResult r = WriteResult::kWritten;
    for (;;) {
        // The tail a sender left goes first, then what is already queued, in
        // one write; more says whether further frames wait behind them.
        MessagePtr tail;
        iovec rest = {};
        size_t n = 0;
        bool more = false;
        {
            MutexLock l(&txMu_);
            if (!waitForTransmitWork()) break;
            if (txFailure_ != WriteResult::kWritten) {
                r = txFailure_;
                break;
            }
            txTurnTaken_ = true;
            tail = std::move(txTail_);
            rest = txTailRest_;
            while (n < kMaxBatch && !txMessages_.empty()) {
                frames[n] = txMessages_.front().get();
                batch[n++] = txMessages_.pop_front();
            }
            more = !txMessages_.empty();
        }
        if (trace) {
            for (size_t i = 0; i < n; ++i) {
                const MessageHeader* m = frames[i];
                logDebug("tx:t=%d,a=%u,s=%u", m->type, m->deviceAddress.get(),
                         m->payloadLength.get());
            }
        }
        size_t written = 0;
        if (tail) {
            r = writer_.writeRest(*transport_, rest, more || n > 0);
            written += messageSize(tail.get());
            tail.reset();
        }
        if (r == WriteResult::kWritten && n > 0) {
            r = writer_.writeMessages(*transport_, frames, n, more);
        }
        for (size_t i = 0; i < n; ++i) {
            written += messageSize(frames[i]);
            batch[i].reset();
        }
        share_.release(written);
        list_.heapTrim().messagesFreed(written);
        giveBackWriteTurn();
        if (r != WriteResult::kWritten) break;
    }
    if (r == WriteResult::kClosed && !closing.load() && !rxEnded.load()) {
        logInfo("Connection %d remotely disconnected gracefully (tx)", id);
    }

    txEnded.store(true);
    // Nobody would send what the queue keeps collecting: shut the stream so
    // the receive thread ends and the connection goes the normal way, also
    // when it waits for room rather than in a read.
    if (!closing.load()) transport_->shutdown();
    wakeReceiver();
}

void Connection::runHandler(MessagePtr& m) {
    if (const DispatchEntry& entry = dispatch_[m->type]) entry.run(id, m);
}

MessagePtr Connection::nextDispatch(size_t handledBytes) {
    // Outside the lock: the release may wake waiters, whose wake takes it.
    share_.releaseReceived(handledBytes);
    MutexLock l(&rxMu_);
    if (handledBytes != 0) {
        rxBytes_ -= handledBytes;
        if (rxWaiting_ && !dispatchFull()) rxRoom_.signal();
    }
    // Past the total, a connection above its share handles nothing more
    // until it drains: its handlers would only queue more.
    bool registered = false;
    for (;;) {
        if (rxStop_) break;
        if (rxMessages_.empty()) {
            rxReady_.wait(&rxMu_);
            continue;
        }
        if (closing.load() || !share_.overShare()) break;
        if (!registered) {
            share_.beginWait();
            registered = true;
            continue;
        }
        rxReady_.wait(&rxMu_);
    }
    if (registered) share_.endWait();
    if (rxMessages_.empty()) return {};
    return rxMessages_.pop_front();
}

void Connection::messageDispatchThread() {
    size_t handled = 0;
    while (!closing.load() && !requestsStopped.load()) {
        MessagePtr m = nextDispatch(handled);
        if (!m) return;
        // Counted until handled: a handler that waits holds the client back.
        handled = messageSize(m.get());
        runHandler(m);
        m.reset();
        list_.heapTrim().messagesFreed(handled);
    }
}

}  // namespace kestrun
