#include "net/handshake_pool.h"

#include <cstring>

#include "core/log.h"
#include "net/connection_list.h"

namespace kestrun {

namespace {
// How often, at most, the warning that clients wait for a handshake place is
// logged again.
constexpr auto kFullWarningInterval = std::chrono::seconds(10);
}  // namespace

HandshakePool::~HandshakePool() {
    cancel();
    join();
}

bool HandshakePool::waitForRoom(std::chrono::milliseconds timeout) {
    MutexLock l(&mu_);
    if (busyCount_ == kMaxHandshakes && !cancelled_) {
        auto now = std::chrono::steady_clock::now();
        if (!warnedFull_ || now - lastFullWarning_ >= kFullWarningInterval) {
            logWarning("Warning, %zu SSL handshakes in progress: new clients wait for one to end",
                       kMaxHandshakes);
            warnedFull_ = true;
            lastFullWarning_ = now;
        }
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (busyCount_ == kMaxHandshakes && !cancelled_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        (void)roomChanged_.waitFor(&mu_, left);
    }
    return busyCount_ < kMaxHandshakes && !cancelled_;
}

void HandshakePool::submit(Transport* t, const sockaddr_storage& peer) {
    size_t slot = kMaxHandshakes;
    {
        MutexLock l(&mu_);
        if (!cancelled_) {
            for (size_t i = 0; i < kMaxHandshakes && slot == kMaxHandshakes; ++i) {
                if (!busy_[i]) slot = i;
            }
        }
        if (slot != kMaxHandshakes) {
            busy_[slot] = true;
            running_[slot] = t;
            ++busyCount_;
        }
    }
    if (slot == kMaxHandshakes) {
        dropTransport(t);
        return;
    }
    // The slot's last thread has let the slot go and is on its way out.
    threads_[slot].join();
    int r = threads_[slot].start(threadName_,
                                 [this, slot, t, peer] { handshakeThread(slot, t, peer); });
    if (r == 0) return;
    logError("Error %d starting an SSL handshake thread, %s", -r, strerror(-r));
    {
        MutexLock l(&mu_);
        busy_[slot] = false;
        running_[slot] = nullptr;
        --busyCount_;
        roomChanged_.signalAll();
    }
    dropTransport(t);
}

void HandshakePool::handshakeThread(size_t slot, Transport* t, sockaddr_storage peer) {
    int established = t->handshake();
    {
        // From here on cancel does not touch t, which may become a
        // connection's or be freed.
        MutexLock l(&mu_);
        running_[slot] = nullptr;
    }
    if (established != 1 || connections_.addConnection(t, peer) != 1) dropTransport(t);
    MutexLock l(&mu_);
    busy_[slot] = false;
    --busyCount_;
    roomChanged_.signalAll();
}

int HandshakePool::runHere(Transport* t) {
    {
        MutexLock l(&mu_);
        if (cancelled_) return 0;
        here_ = t;
    }
    int established = t->handshake();
    MutexLock l(&mu_);
    here_ = nullptr;
    return established;
}

void HandshakePool::cancel() {
    MutexLock l(&mu_);
    cancelled_ = true;
    // shutdown only wakes the transport's waits, so it is safe under the
    // lock and beside the handshake that uses the transport.
    for (Transport* t : running_) {
        if (t != nullptr) t->shutdown();
    }
    if (here_ != nullptr) here_->shutdown();
    roomChanged_.signalAll();
}

void HandshakePool::join() {
    for (Thread& t : threads_) t.join();
    MutexLock l(&mu_);
    cancelled_ = false;
}

}  // namespace kestrun
