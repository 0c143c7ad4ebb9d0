// What all connections' message queues hold together, within a total fitted
// to the machine.
//
// Each connection's transmit and dispatch queues have bounds of their own;
// alone those would let a few hundred connections that do not read hold
// more than the machine has. The total is an eighth of the machine's memory
// (a cgroup's memory limit where that is lower), at most 1 GiB, and the
// per-connection bounds shrink with it on a small machine. No single
// message passes one connection's transmit bound: that is also the largest
// frame a connection is read (QueueBounds::message).
//
// A connection's share counts what it has to send and what it has received
// and not yet handled (a body is counted before it is allocated). The total
// is a bound at the moment of queuing: once it is passed, a connection that
// holds more than its share (the total over the connections that hold
// bytes) reads and handles no further requests until it drains below that
// share, so TCP holds its client back; what others forward to it is refused.
// Its own replies to work already under way (a handler that runs, transfers
// in flight, its pings) are still queued, within its own bound: stopping its
// requests is what stops more of them. A receive thread that waits for room
// is woken when the total or its own share shrinks.
//
// The connection that does not read at all is removed, as one past its own
// bound is: when a message to send finds the total passed, the largest share
// with bytes waiting and no write progress for kStallMs is condemned (it
// queues nothing more) and its watchdog removes it with the reason
// "transmit queue full".
//
// Each share counts its own bytes exactly and folds them into the total in
// steps (foldStep), so small requests and replies never touch the one
// cache line every core shares; the total undercounts each share by less
// than a step. Only a message that finds the total passed takes the
// budget's lock. The lock is a leaf except for the wake-ups it sends: it
// may be taken under the connection list's, never under a connection's
// receive lock, and a share's wake callback (which takes that lock) is
// called under it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/mutex.h"

namespace kestrun {

// The budget's clock, in milliseconds: CLOCK_MONOTONIC_COARSE, which is read
// without a system call wherever the kernel has a vDSO clock at all (each
// write that takes bytes stamps it); a tick's error is nothing against
// kStallMs.
int64_t queueClockMs();

struct QueueBounds {
    size_t total;     // what all connections' queues hold together
    size_t transmit;  // one connection's transmit queue
    size_t dispatch;  // one connection's messages waiting to be handled
    size_t message;   // the largest message one connection is read or sent
};

class QueueBudget {
  public:
    // Bytes queued but not written for this long: the client does not read.
    static constexpr int64_t kStallMs = 2000;

    // The bounds for a machine with this much memory.
    static QueueBounds boundsForMemory(uint64_t memoryBytes);
    // The machine's memory: MemTotal of /proc/meminfo, or the limit of the
    // process's cgroup (v2's memory.max, v1's memory.limit_in_bytes) where
    // that is lower; 0 when neither is readable.
    static uint64_t machineMemory();

    // now: milliseconds on a monotonic clock (tests give their own).
    explicit QueueBudget(QueueBounds bounds, int64_t (*now)() = nullptr);
    QueueBudget(const QueueBudget&) = delete;
    QueueBudget& operator=(const QueueBudget&) = delete;

    const QueueBounds& bounds() const { return bounds_; }
    // What the shares have folded in: each counts less than a step low.
    size_t held() const {
        const ptrdiff_t held = held_.load(std::memory_order_relaxed);
        return held > 0 ? static_cast<size_t>(held) : 0;
    }
    // The step in which shares fold their bytes into the total: 16 KiB, less
    // for a small total (a byte for a test's).
    size_t foldStep() const { return foldStep_; }

    enum class Overflow { kRemove, kKeep };

    // One connection's queues. Registered with the budget for its life,
    // which the budget's outlives.
    class Share {
      public:
        // askRemoval: has the connection removed for the reason (the first
        // reason asked stays); it outlives the share.
        Share(QueueBudget& budget, uint16_t connectionId,
              std::function<void(const char*)> askRemoval);
        ~Share();
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;

        // Counts a message of size to send. false when the connection's own
        // bound refuses it (a message larger than the bound is refused even
        // alone), when the total chose this connection, or past the total
        // for kKeep while the share holds more than its part: for kRemove,
        // a refusal by the own bound or the total condemns the connection.
        [[nodiscard]] bool reserve(size_t size, Overflow overflow = Overflow::kRemove);
        // Counts bytes that must be kept whatever the bounds (the rest of a
        // message a sender began to write).
        void hold(size_t size);
        // Bytes written or released.
        void release(size_t size);
        // The receive side: a body about to be read (counted before it is
        // allocated), and a received message handled or dropped.
        void takeReceived(size_t size);
        void releaseReceived(size_t size);
        // Whether size more received bytes fit: the total has room for them,
        // or they keep this share within its part.
        bool mayReceive(size_t size) const;
        // The total is passed and this share holds more than its part: its
        // requests wait.
        bool overShare() const;
        // A write took some bytes.
        void progress() { lastProgressMs_.store(budget_.now_(), std::memory_order_relaxed); }
        // Releases what it still counts to send (the queue is dropped).
        void releaseAll() { release(tx_.load()); }
        size_t bytes() const { return tx_.load(std::memory_order_relaxed); }
        size_t received() const { return rx_.load(std::memory_order_relaxed); }
        bool condemned() const { return condemned_.load(); }
        // The address of the progress clock, for the writer that makes it.
        std::atomic<int64_t>* progressClock() { return &lastProgressMs_; }

        // A thread that waits for mayReceive or !overShare registers before
        // it looks a last time (beginWait), under the lock it waits with,
        // and leaves after (endWait): wake is then called, under the
        // budget's lock, whenever the total or this share shrinks, and must
        // take that same lock before it signals.
        void setWake(std::function<void()> wake) { wake_ = std::move(wake); }
        void beginWait();
        void endWait();

      private:
        friend class QueueBudget;
        // Condemns the connection once (true the first time), with the
        // warning, and asks its removal.
        bool condemn(size_t queued, size_t heldInAll);
        // Brings the total in line with this share's bytes, in steps; true
        // when that lowered it.
        bool fold();
        // After bytes went: wakes the waiters the change may let on.
        void released(bool totalLowered);
        size_t own() const { return tx_.load() + rx_.load(); }
        // What all shares hold, with this one's bytes exact.
        size_t heldWithOwn() const;
        size_t part() const;

        QueueBudget& budget_;
        const uint16_t connectionId_;
        const std::function<void(const char*)> askRemoval_;
        std::function<void()> wake_;
        std::atomic<size_t> tx_{0};
        std::atomic<size_t> rx_{0};
        // What this share has added to the total: a multiple of the step.
        std::atomic<size_t> folded_{0};
        // When the last write took bytes, or bytes began to wait.
        std::atomic<int64_t> lastProgressMs_{0};
        std::atomic<bool> condemned_{false};
        // Threads of this share registered as waiting.
        std::atomic<int> waiting_{0};
    };

  private:
    // The total is passed: condemns the largest share that does not read,
    // unless the condemned ones already hold the excess. true when asker is
    // condemned now.
    bool choose(Share* asker) EXCLUDES(mu_);
    // Calls the wake of every share a thread waits on.
    void wakeWaiters() EXCLUDES(mu_);

    const QueueBounds bounds_;
    int64_t (*const now_)();
    const size_t foldStep_;
    // Signed: two folds of one share may reach these in either order, so a
    // decrease can come before the increase it follows.
    std::atomic<ptrdiff_t> held_{0};
    // Shares that have folded anything in.
    std::atomic<ptrdiff_t> holders_{0};
    // Threads registered as waiting, in all shares.
    std::atomic<int> waiters_{0};
    Mutex mu_;
    std::vector<Share*> shares_ GUARDED_BY(mu_);
};

}  // namespace kestrun
