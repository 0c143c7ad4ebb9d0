#include "net/handshake_pool.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "core/text.h"
#include "net/connection_list.h"

namespace kestrun {

namespace {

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

unsigned HandshakePool::strikesOf(AddressKey from, Clock::time_point now) const {
    auto it = records_.find(from);
    if (it == records_.end()) return 0;
    const Record& r = it->second;
    const auto forgotten = static_cast<uint64_t>((now - r.lastStrike) / kStrikeDecay);
    return forgotten >= r.strikes ? 0 : r.strikes - static_cast<unsigned>(forgotten);
}

bool HandshakePool::penalised(AddressKey from, Clock::time_point now) const {
    auto it = records_.find(from);
    return it != records_.end() && now < it->second.penaltyEnds;
}

void HandshakePool::strike(AddressKey from, Clock::time_point now) {
    if (records_.size() >= kMaxRecords && records_.find(from) == records_.end()) {
        // Room for one more: the spent records first, else the oldest.
        for (auto it = records_.begin(); it != records_.end();) {
            it = strikesOf(it->first, now) == 0 && now >= it->second.penaltyEnds
                     ? records_.erase(it)
                     : std::next(it);
        }
        if (records_.size() >= kMaxRecords) {
            auto oldest = records_.begin();
            for (auto it = records_.begin(); it != records_.end(); ++it) {
                if (it->second.lastStrike < oldest->second.lastStrike) oldest = it;
            }
            records_.erase(oldest);
        }
    }
    const unsigned strikes = std::min(strikesOf(from, now) + 1, 16u);
    Record& r = records_[from];
    r.strikes = strikes;
    r.lastStrike = now;
    const Clock::duration penalty =
        std::min<Clock::duration>(kFirstPenalty * (int64_t{1} << (strikes - 1)), kMostPenalty);
    r.penaltyEnds = std::max(r.penaltyEnds, now + penalty);
}

size_t HandshakePool::victimFor(unsigned newcomerStrikes, Clock::time_point now) const {
    size_t found = kMaxThreads;
    unsigned foundStrikes = 0;
    size_t foundPlaces = 0, foundHeard = 0;
    for (size_t i = 0; i < kMaxThreads; ++i) {
        const Slot& s = slots_[i];
        // One handing its connection over is done with its handshake.
        if (!s.busy || s.evicted || s.running == nullptr) continue;
        const unsigned strikes = strikesOf(s.from, now);
        const size_t heard = std::min(s.running->heardBytes(), kUnderWayBytes);
        const Clock::duration kept =
            heard >= kUnderWayBytes ? Clock::duration(kStalledAfter) : Clock::duration(kGrace);
        // Never one with a better record than the newcomer's, however
        // slow: a client's handshake on a loaded host may take longer than
        // it is kept, and the peers that come back when cut all have a
        // record.
        if (strikes < newcomerStrikes) continue;
        if (strikes == newcomerStrikes && now - s.since < kept) continue;
        const size_t places = placesOf(s.from);
        const bool staler =
            found == kMaxThreads || strikes > foundStrikes ||
            (strikes == foundStrikes &&
             (places > foundPlaces ||
              (places == foundPlaces &&
               (heard < foundHeard || (heard == foundHeard && s.since < slots_[found].since)))));
        if (!staler) continue;
        found = i;
        foundStrikes = strikes;
        foundPlaces = places;
        foundHeard = heard;
    }
    return found;
}

void HandshakePool::evict(size_t slot, Clock::time_point now) {
    Slot& s = slots_[slot];
    s.evicted = true;
    --places_;
    strike(s.from, now);
    // shutdown only wakes the transport's waits, so it is safe under the
    // lock and beside the handshake that uses the transport.
    s.running->shutdown();
}

void HandshakePool::submit(Transport* t, const sockaddr_storage& peer) {
    const AddressKey from = peerSource(reinterpret_cast<const sockaddr*>(&peer)).value;
    const Clock::time_point now = now_();
    size_t slot = kMaxThreads;
    bool refusedHere = false, refusedPenalised = false, refusedFull = false;
    size_t evicted = kMaxThreads;
    sockaddr_storage evictedPeer = {};
    unsigned leftOut = 0, evictedLeftOut = 0;
    size_t inProgress = 0;
    {
        MutexLock l(&mu_);
        inProgress = places_;
        size_t free = kMaxThreads;
        for (size_t i = 0; i < kMaxThreads && free == kMaxThreads; ++i) {
            if (!slots_[i].busy) free = i;
        }
        if (cancelled_) {
            // Dropped below without a word: the service is stopping.
        } else if (placesOf(from) >= kMaxPerAddress) {
            refusedHere = addressRefusals_.admit(now, &leftOut);
        } else if (places_ >= kPenaltyFrom && penalised(from, now)) {
            refusedPenalised = penaltyRefusals_.admit(now, &leftOut);
        } else {
            // A thread first: one that gave way still ends on its own, so
            // with none free cutting another would drop both.
            size_t victim = kMaxThreads;
            if (free != kMaxThreads && places_ >= kMaxHandshakes) {
                victim = victimFor(strikesOf(from, now), now);
            }
            if (free == kMaxThreads || (places_ >= kMaxHandshakes && victim == kMaxThreads)) {
                refusedFull = fullWarnings_.admit(now, &leftOut);
            } else {
                if (victim != kMaxThreads) {
                    evict(victim, now);
                    if (evictions_.admit(now, &evictedLeftOut)) {
                        evicted = victim;
                        evictedPeer = slots_[victim].peer;
                    }
                }
                slot = free;
                slots_[slot] = Slot{true, t, false, from, peer, now};
                ++places_;
            }
        }
    }
    char text[kPeerTextSize];
    if (evicted != kMaxThreads) {
        logFlooded(evictedLeftOut,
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
        } else if (refusedPenalised) {
            logFlooded(leftOut,
                       "Warning, refusing an SSL client from %s: handshakes from its address "
                       "failed or gave way lately",
                       peerText(peer, text));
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
        if (slots_[slot].evicted) {
            established = 0;
        } else if (established != 1 && !cancelled_) {
            // Failed or timed out: its address has a strike, as one cut does.
            strike(slots_[slot].from, now_());
        }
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
