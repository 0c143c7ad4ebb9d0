// ForwardLedger: what clients forward to each other (type 45), counted
// against the sending client while it waits in the target's transmit queue.
//
// Any client can address any other by its uuid, so forwards are bytes one
// client makes another's queue hold. Counted against the target, a sender
// that floods a slow reader would have that reader removed for a full queue.
// So each copy records who sent it (the sending connection's clientKey: a
// client is its address, however many connections it opens) and to whom,
// and until it is written (or dropped with the target's queue) it counts
// against that pair and against everything forwarded to that target.
//
// A target's room is split among the clients forwarding to it. With n of
// them holding forwards there (the asker included), each may hold one share,
// kPerTargetBytes / (n + 1), and together they leave one share free: so a
// client that starts forwarding to a target finds room there however long
// the others' forwards wait. Beyond that further forwards are dropped, and
// the target's queue never fills with what others sent. A client's first
// forward there (nothing of its own waits) may pass its share, within what
// the others leave free; larger than half the room, none passes.
//
// A copy lives in a plain block with a small tag behind its payload, so the
// frame writer sees an ordinary message; its release (on the target's
// transmit thread, or the removal's drain) counts it off. The list owns the
// ledger and outlives every connection, so the ledger outlives every copy.
//
// Threads: copyToForward and admit from the senders' dispatch threads (admit
// under the list's lock), releases from any thread; the ledger's own lock is
// taken last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>

#include "core/mutex.h"
#include "net/message.h"

namespace kestrun {

class ForwardLedger final : public MessageReleaser {
  public:
    // Far more than clients exchange through the server, far less than a
    // connection's transmit queue holds: what others forward never crowds
    // out the target's own replies.
    static constexpr size_t kPerTargetBytes = size_t{16} << 20;

    ForwardLedger() = default;
    ForwardLedger(const ForwardLedger&) = delete;
    ForwardLedger& operator=(const ForwardLedger&) = delete;

    // A copy of m to forward on the behalf of client (a clientKey); it
    // counts against nobody until admit.
    MessagePtr copyToForward(uint64_t client, const MessageHeader* m);
    // Counts copy against its client's forwards waiting at target, and
    // against all forwards waiting there: true, or false (nothing counted)
    // when that would pass the client's share while some of its own wait, or
    // leave less than a share free. *waiting: the bytes already held under
    // the bound that refused (the client's, or the target's), or the
    // client's.
    [[nodiscard]] bool admit(const MessagePtr& copy, uint16_t target, size_t* waiting)
        EXCLUDES(mu_);

    void releaseMessage(MessageHeader* m) override EXCLUDES(mu_);

  private:
    struct Target {
        size_t bytes = 0;
        size_t holders = 0;  // clients with bytes here
    };

    Mutex mu_;
    // By (target, client); entries go when they reach 0.
    std::map<std::pair<uint16_t, uint64_t>, size_t> byPair_ GUARDED_BY(mu_);
    std::map<uint16_t, Target> byTarget_ GUARDED_BY(mu_);
};

}  // namespace kestrun
