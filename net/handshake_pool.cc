#include "net/handshake_pool.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/text.h"
#include "net/connection_list.h"

namespace kestrun {

namespace {

using Clock = std::chrono::steady_clock;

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
        if (s.busy && !s.evicted && s.from == from) ++n;
    }
    return n;
}

bool HandshakePool::underWay(const Slot& s) const {
    return s.running != nullptr && s.running->heardBytes() >= kUnderWayBytes;
}

size_t HandshakePool::stalest() const {
    size_t found = kMaxThreads;
    size_t foundPlaces = 0, foundHeard = 0;
    for (size_t i = 0; i < kMaxThreads; ++i) {
        const Slot& s = slots_[i];
        // One handing its connection over is done with its handshake.
        if (!s.busy || s.evicted || s.running == nullptr) continue;
        const size_t places = placesOf(s.from);
        const size_t heard = std::min(s.running->heardBytes(), kUnderWayBytes);
        bool staler =
            found == kMaxThreads || places > foundPlaces ||
            (places == foundPlaces &&
             (heard < foundHeard || (heard == foundHeard && s.since < slots_[found].since)));
        if (!staler) continue;
        found = i;
        foundPlaces = places;
        foundHeard = heard;
    }
    return found;
}

bool HandshakePool::cutLately(AddressKey from, Clock::time_point now) const {
    for (const Cut& c : cuts_) {
        if (c.from == from && c.at != Clock::time_point{} && now - c.at < kCutPenalty) return true;
    }
    return false;
}

void HandshakePool::evict(size_t slot, Clock::time_point now) {
    Slot& s = slots_[slot];
    s.evicted = true;
    --places_;
    cuts_[nextCut_] = Cut{s.from, now};
    nextCut_ = (nextCut_ + 1) % cuts_.size();
    // shutdown only wakes the transport's waits, so it is safe under the
    // lock and beside the handshake that uses the transport.
    s.running->shutdown();
}

void HandshakePool::submit(Transport* t, const sockaddr_storage& peer) {
    const AddressKey from = peerSource(reinterpret_cast<const sockaddr*>(&peer)).value;
    const Clock::time_point now = Clock::now();
    size_t slot = kMaxThreads;
    bool refusedHere = false, refusedFull = false;
    size_t evicted = kMaxThreads;
    sockaddr_storage evictedPeer = {};
    unsigned leftOut = 0;
    size_t inProgress = 0;
    {
        MutexLock l(&mu_);
        inProgress = places_;
        if (cancelled_) {
            // Dropped below without a word: the service is stopping.
        } else if (placesOf(from) >= kMaxPerAddress) {
            refusedHere = addressRefusals_.admit(now, &leftOut);
        } else {
            bool admit = true;
            if (places_ >= kMaxHandshakes) {
                // One must go: the stalest, unless it is under way and young,
                // as the newcomer is not yet under way; or the newcomer, when
                // its address was cut lately.
                const size_t victim = stalest();
                bool givesWay = false;
                if (victim != kMaxThreads && !cutLately(from, now)) {
                    const Slot& v = slots_[victim];
                    givesWay = !underWay(v) || now - v.since >= kStalledAfter;
                }
                if (givesWay) {
                    evict(victim, now);
                    if (evictions_.admit(now, &leftOut)) {
                        evicted = victim;
                        evictedPeer = slots_[victim].peer;
                    }
                } else {
                    admit = false;
                }
            }
            for (size_t i = 0; admit && i < kMaxThreads && slot == kMaxThreads; ++i) {
                if (!slots_[i].busy) slot = i;
            }
            if (slot != kMaxThreads) {
                slots_[slot] = Slot{true, t, false, from, peer, now};
                ++places_;
            } else if (evicted == kMaxThreads) {
                refusedFull = fullWarnings_.admit(now, &leftOut);
            }
        }
    }
    char text[kPeerTextSize];
    if (evicted != kMaxThreads) {
        logFlooded(leftOut,
                   "Warning, %zu SSL handshakes in progress: the one with %s, the stalest, gives "
                   "way to a new client",
                   inProgress, peerText(evictedPeer, text));
    }
    if (slot == kMaxThreads) {
        if (refusedHere) {
            logFlooded(leftOut,
                       "Warning, refusing an SSL client from %s: %zu handshakes from its address "
                       "in progress",
                       peerText(peer, text), kMaxPerAddress);
        } else if (refusedFull) {
            logFlooded(leftOut,
                       "Warning, %zu SSL handshakes in progress: refusing a new client from %s",
                       inProgress, peerText(peer, text));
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
        if (!slots_[slot].evicted) --places_;
        slots_[slot] = Slot{};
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
    if (!slots_[slot].evicted) --places_;
    slots_[slot] = Slot{};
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
    // shutdown only wakes the transport's waits (see evict).
    for (Slot& s : slots_) {
        if (s.running != nullptr) s.running->shutdown();
    }
    if (here_ != nullptr) here_->shutdown();
}

void HandshakePool::join() {
    for (Thread& t : threads_) t.join();
    MutexLock l(&mu_);
    cancelled_ = false;
}

}  // namespace kestrun
