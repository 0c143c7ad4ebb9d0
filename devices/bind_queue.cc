/*
 * A fair queue. byConnection_ keeps each connection's requests in arrival order, and turns_ lists
 * once each connection that has requests waiting. pop serves the front connection one request and
 * puts it back at the end if more remain. held_ names the connection of the request last popped,
 * so dropConnection can mark it and heldDropped can report that. stop wakes the consumer so it can
 * finish.
 */
#include "devices/bind_queue.h"

#include <algorithm>

namespace kestrun {

bool BindQueue::push(const BindRequest& request, size_t* waiting) {
    MutexLock l(&mu_);
    std::deque<BindRequest>& own = byConnection_[request.connectionId];
    if (own.size() >= kMaxQueuedBindRequests) {
        *waiting = own.size();
        return false;
    }
    if (own.empty()) turns_.push_back(request.connectionId);
    own.push_back(request);
    ++waiting_;
    changed_.signal();
    return true;
}

bool BindQueue::pop(BindRequest* out) {
    MutexLock l(&mu_);
    // A new pop ends the previous hold and clears its drop mark.
    held_ = 0;
    heldDropped_ = false;
    while (turns_.empty()) {
        // stopped_ is checked only while nothing waits, so a stopped queue still hands out what
        // remains.
        if (stopped_) return false;
        changed_.wait(&mu_);
    }
    uint16_t id = turns_.front();
    turns_.pop_front();
    auto it = byConnection_.find(id);
    *out = it->second.front();
    it->second.pop_front();
    --waiting_;
    // Its next request after the others' turns.
    if (it->second.empty()) {
        byConnection_.erase(it);
    } else {
        turns_.push_back(id);
    }
    held_ = id;
    return true;
}

bool BindQueue::heldDropped(uint16_t connectionId) {
    MutexLock l(&mu_);
    return heldDropped_ && held_ == connectionId;
}

size_t BindQueue::dropConnection(uint16_t connectionId) {
    MutexLock l(&mu_);
    if (held_ == connectionId) heldDropped_ = true;
    auto it = byConnection_.find(connectionId);
    if (it == byConnection_.end()) return 0;
    size_t n = it->second.size();
    waiting_ -= n;
    byConnection_.erase(it);
    std::erase(turns_, connectionId);
    return n;
}

void BindQueue::stop() {
    MutexLock l(&mu_);
    stopped_ = true;
    changed_.signalAll();
}

void BindQueue::reopen() {
    MutexLock l(&mu_);
    stopped_ = false;
}

void BindQueue::clear() {
    MutexLock l(&mu_);
    byConnection_.clear();
    turns_.clear();
    waiting_ = 0;
}

size_t BindQueue::waiting() {
    MutexLock l(&mu_);
    return waiting_;
}

}  // namespace kestrun
