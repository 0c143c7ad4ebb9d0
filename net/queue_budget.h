// What all connections' message queues hold together, within a total fitted
// to the machine.
//
// Each connection's transmit and dispatch queues have bounds of their own;
// alone those would let a few hundred connections that do not read hold
// more than the machine has. The total is an eighth of the machine's memory
// (a cgroup's memory limit where that is lower), at most 1 GiB, and the
// per-connection bounds shrink with it on a small machine.
//
// When a message to send takes the total past its bound, the connection that
// holds the most while it does not read is removed, as one past its own
// bound is: its share is condemned (it queues nothing more) and its watchdog
// removes it with the reason "transmit queue full". Not reading is judged
// from the transmit side: bytes wait to be sent and no write has made any
// progress for kStallMs (a write returns once the stream has taken all it was
// given, so a batch that a slow link takes longer than that to drain looks
// the same). A client whose writes progress is never chosen; while the total
// is passed and nothing is to be chosen (every holder still reads), messages
// are queued within their connection's own bound all the same. The receive
// side counts against the same total: past it, a receive thread whose
// client's earlier requests still wait to be handled reads no further until
// they are.
//
// Queuing pays one relaxed atomic add on the total; only a message that finds
// the total passed takes the budget's lock and looks at every share. The lock
// is a leaf: it may be taken under the connection list's, and nothing is
// taken under it but the logger's.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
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
    size_t held() const { return held_.load(std::memory_order_relaxed); }
    bool passed() const { return held() > bounds_.total; }
    // The receive side's bytes.
    void add(size_t bytes) { held_.fetch_add(bytes, std::memory_order_relaxed); }
    void remove(size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }

    enum class Overflow { kRemove, kKeep };

    // One connection's transmit queue. Registered with the budget for its
    // life, which the budget's outlives.
    class Share {
      public:
        // removalReason: where the condemned connection's watchdog looks;
        // it outlives the share.
        Share(QueueBudget& budget, uint16_t connectionId, std::atomic<const char*>* removalReason);
        ~Share();
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;

        // Counts a message of size to send. false when the connection's own
        // bound or the total refuses it (one message always fits alone): for
        // kRemove, or when the total chose this connection, it is condemned.
        [[nodiscard]] bool reserve(size_t size, Overflow overflow = Overflow::kRemove);
        // Counts bytes that must be kept whatever the bounds (the rest of a
        // message a sender began to write).
        void hold(size_t size);
        // Bytes written or released.
        void release(size_t size);
        // A write took some bytes.
        void progress() { lastProgressMs_.store(budget_.now_(), std::memory_order_relaxed); }
        // Releases what it still counts (the queue is dropped).
        void releaseAll() { release(bytes_.load()); }
        size_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
        bool condemned() const { return condemned_.load(); }
        // The address of the progress clock, for the writer that makes it.
        std::atomic<int64_t>* progressClock() { return &lastProgressMs_; }

      private:
        friend class QueueBudget;
        // Condemns the connection once (true the first time), with the
        // warning; the list's watchdog removes it.
        bool condemn(size_t queued, size_t heldInAll);

        QueueBudget& budget_;
        const uint16_t connectionId_;
        std::atomic<const char*>* const removalReason_;
        std::atomic<size_t> bytes_{0};
        // When the last write took bytes, or bytes began to wait.
        std::atomic<int64_t> lastProgressMs_{0};
        std::atomic<bool> condemned_{false};
    };

  private:
    // The total is passed: condemns the largest share that does not read,
    // unless the condemned ones already hold the excess. true when asker is
    // condemned now.
    bool choose(Share* asker) EXCLUDES(mu_);

    const QueueBounds bounds_;
    int64_t (*const now_)();
    std::atomic<size_t> held_{0};
    Mutex mu_;
    std::vector<Share*> shares_ GUARDED_BY(mu_);
};

}  // namespace kestrun
