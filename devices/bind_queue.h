// BindQueue: the clients' bind and unbind requests waiting for
// bindUnbindProcessingThread.
//
// Each connection's requests are taken in the order it sent them, the
// connections' in turn, one request each, so that one connection's many
// requests delay another's by at most one request each. A connection has at
// most kMaxQueuedBindRequests waiting. When a connection's removal begins,
// its requests are dropped: those waiting, and the one the consumer holds,
// which it then leaves undone (stillWanted). Producers are the dispatch
// threads; the one consumer is bindUnbindProcessingThread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>

#include "core/mutex.h"

namespace kestrun {

// A client's bind or unbind, queued for bindUnbindProcessingThread.
struct BindRequest {
    uint16_t connectionId = 0;
    uint32_t deviceAddress = 0;
    uint8_t bind = 0;
};

// Bind and unbind requests a connection may have waiting; more are dropped
// unanswered (with a warning at most once an interval).
constexpr size_t kMaxQueuedBindRequests = 256;

class BindQueue {
  public:
    BindQueue() = default;
    BindQueue(const BindQueue&) = delete;
    BindQueue& operator=(const BindQueue&) = delete;

    // true when queued; false when the connection has the most waiting
    // already (*waiting: how many).
    bool push(const BindRequest& request, size_t* waiting) EXCLUDES(mu_);
    // Waits for the next request, which the caller then holds until the next
    // pop; false once stopped and nothing is left.
    bool pop(BindRequest* out) EXCLUDES(mu_);
    // The held request is not to be carried out: its connection's removal
    // has begun since it was taken.
    bool heldDropped(uint16_t connectionId) EXCLUDES(mu_);
    // Drops the connection's waiting requests (and marks its held one); the
    // number dropped.
    size_t dropConnection(uint16_t connectionId) EXCLUDES(mu_);
    // pop returns false once what waits is taken; reopen undoes it.
    void stop() EXCLUDES(mu_);
    void reopen() EXCLUDES(mu_);
    // Drops everything waiting.
    void clear() EXCLUDES(mu_);
    size_t waiting() EXCLUDES(mu_);

  private:
    Mutex mu_;
    CondVar changed_{&mu_};
    std::map<uint16_t, std::deque<BindRequest>> byConnection_ GUARDED_BY(mu_);
    // The connections with requests waiting, the next to be served first.
    std::deque<uint16_t> turns_ GUARDED_BY(mu_);
    size_t waiting_ GUARDED_BY(mu_) = 0;
    uint16_t held_ GUARDED_BY(mu_) = 0;
    bool heldDropped_ GUARDED_BY(mu_) = false;
    bool stopped_ GUARDED_BY(mu_) = false;
};

}  // namespace kestrun
