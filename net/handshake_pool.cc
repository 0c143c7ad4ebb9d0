#include "net/handshake_pool.h"

#include <netinet/in.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/text.h"
#include "net/connection_list.h"

namespace kestrun {

namespace {

using Clock = std::chrono::steady_clock;

// How often a newcomer that waits for an evicted handshake to end looks
// again; the end itself wakes it sooner.
constexpr std::chrono::milliseconds kEvictionWait{100};

// A warning a flood of clients repeats, logged once an interval with the
// count of those left out since.
void logFlooded(unsigned leftOut, const char* format, ...) KESTRUN_PRINTF(2, 3);
void logFlooded(unsigned leftOut, const char* format, ...) {
    char message[512];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    if (leftOut == 0) {
        logWarning("%s", message);
    } else {
        logWarning("%s (%u more since the last report)", message, leftOut);
    }
}

// peer as text for a warning, written to buf; "" when it cannot be.
constexpr size_t kPeerTextSize = 256;
const char* peerText(const sockaddr_storage& peer, char (&buf)[kPeerTextSize]) {
    const char* text = sockaddrToText(reinterpret_cast<const sockaddr*>(&peer), buf, sizeof buf);
    return text != nullptr ? text : "";
}

}  // namespace

HandshakePool::~HandshakePool() {
    cancel();
    join();
}

size_t HandshakePool::placesOf(AddressKey from) const {
    size_t n = 0;
    for (const Slot& s : slots_) {
        if (s.busy && s.from == from) ++n;
    }
    return n;
}

std::chrono::milliseconds HandshakePool::makeRoom(Clock::time_point now, size_t* evicted) {
    *evicted = kMaxHandshakes;
    size_t quietest = kMaxHandshakes;
    Clock::duration longest{};
    for (size_t i = 0; i < kMaxHandshakes; ++i) {
        const Slot& s = slots_[i];
        // One gives way at a time: its end makes the room.
        if (s.busy && s.evicted) return kEvictionWait;
        if (s.running == nullptr) continue;
        Clock::time_point heard = s.running->lastHeard();
        Clock::duration quiet = now - (heard > s.since ? heard : s.since);
        if (quietest == kMaxHandshakes || quiet > longest) {
            quietest = i;
            longest = quiet;
        }
    }
    // Every place is handing its connection over.
    if (quietest == kMaxHandshakes) return kEvictionWait;
    if (longest < kQuietBeforeEviction) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(kQuietBeforeEviction - longest);
        return left.count() > 0 ? left : std::chrono::milliseconds(1);
    }
    Slot& s = slots_[quietest];
    s.evicted = true;
    // shutdown only wakes the transport's waits, so it is safe under the
    // lock and beside the handshake that uses the transport.
    s.running->shutdown();
    *evicted = quietest;
    return kEvictionWait;
}

void HandshakePool::submit(Transport* t, const sockaddr_storage& peer) {
    const AddressKey from = peerSource(reinterpret_cast<const sockaddr*>(&peer)).value;
    size_t slot = kMaxHandshakes;
    bool full = false, refused = false;
    size_t evicted = kMaxHandshakes;
    sockaddr_storage evictedPeer = {};
    unsigned fullLeftOut = 0, refusedLeftOut = 0, evictedLeftOut = 0;
    {
        MutexLock l(&mu_);
        if (!cancelled_ && placesOf(from) >= kMaxPerAddress) {
            refused = addressRefusals_.admit(Clock::now(), &refusedLeftOut);
        } else {
            if (busyCount_ == kMaxHandshakes && !cancelled_) {
                full = fullWarnings_.admit(Clock::now(), &fullLeftOut);
            }
            while (busyCount_ == kMaxHandshakes && !cancelled_) {
                size_t gone = kMaxHandshakes;
                std::chrono::milliseconds wait = makeRoom(Clock::now(), &gone);
                if (gone != kMaxHandshakes && evictions_.admit(Clock::now(), &evictedLeftOut)) {
                    evicted = gone;
                    evictedPeer = slots_[gone].peer;
                }
                (void)roomChanged_.waitFor(&mu_, wait);
            }
            for (size_t i = 0; i < kMaxHandshakes && slot == kMaxHandshakes && !cancelled_; ++i) {
                if (!slots_[i].busy) slot = i;
            }
            if (slot != kMaxHandshakes) {
                slots_[slot] = Slot{true, t, false, from, peer, Clock::now()};
                ++busyCount_;
            }
        }
    }
    if (full) {
        logFlooded(fullLeftOut,
                   "Warning, %zu SSL handshakes in progress: new clients wait for one to end",
                   kMaxHandshakes);
    }
    if (evicted != kMaxHandshakes) {
        char text[kPeerTextSize];
        logFlooded(evictedLeftOut,
                   "Warning, the SSL handshake with %s gives way to a new client: its peer has "
                   "been quiet longest",
                   peerText(evictedPeer, text));
    }
    if (slot == kMaxHandshakes) {
        if (refused) {
            char text[kPeerTextSize];
            logFlooded(refusedLeftOut,
                       "Warning, refusing an SSL client from %s: %zu handshakes from its address "
                       "in progress",
                       peerText(peer, text), kMaxPerAddress);
        }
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
        slots_[slot] = Slot{};
        --busyCount_;
        roomChanged_.signalAll();
    }
    dropTransport(t);
}

void HandshakePool::handshakeThread(size_t slot, Transport* t, sockaddr_storage peer) {
    int established = t->handshake();
    {
        // From here on cancel does not touch t, which may become a
        // connection's or be freed. One that gave way as it ended has a
        // stream that was shut: it goes.
        MutexLock l(&mu_);
        slots_[slot].running = nullptr;
        if (slots_[slot].evicted) established = 0;
    }
    if (established != 1 || connections_.addConnection(t, peer) != 1) dropTransport(t);
    MutexLock l(&mu_);
    slots_[slot] = Slot{};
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
    // shutdown only wakes the transport's waits (see makeRoom).
    for (Slot& s : slots_) {
        if (s.running != nullptr) s.running->shutdown();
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
