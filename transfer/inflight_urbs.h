// InflightUrbs: the URBs of one device between submission and reaping, and
// the deadlines of its control URBs.
//
// The worker adds a URB just before it submits it and removes it again when
// the submission fails; the reaper removes it when it reaps it; aborts, counts
// and the unmanage sequence read the list. Both lists are intrusive (their
// links sit in the URB's UrbContext, inside the transfer's block), so adding
// and removing are O(1) and allocate nothing; one lock guards both.
//
// Deadlines: a control URB's deadline is its submission time plus
// ControlTimeout. One worker submits a device's URBs one after the other, so
// the deadline list is in deadline order by construction and its head is the
// next to expire. The reaper acts on a deadline only once the worker has told
// it that the kernel accepted the URB (acceptedSeq): a URB being handed to the
// kernel, or refused by it, is never discarded. The worker touches nothing of
// the URB after the kernel has it (the reaper may free it at once); it only
// publishes the URB's sequence number here, in the device's own state.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/mutex.h"
#include "transfer/completion.h"

namespace kestrun {

// The clock of deadlines and request stamps, in nanoseconds:
// CLOCK_MONOTONIC_COARSE, at most a scheduler tick behind CLOCK_MONOTONIC.
// Deadlines are whole seconds, and the coarse clock is read from the vDSO
// with any clock source, where the fine one costs a system call on clock
// sources without a vDSO read (virtual machines without a stable TSC): two
// or three per transfer on the reaper and the worker.
int64_t monotonicNowNs();

template <UrbLink UrbContext::*Link>
struct UrbList {
    UrbContext* head = nullptr;
    UrbContext* tail = nullptr;
    size_t count = 0;

    void pushBack(UrbContext* c) {
        UrbLink& l = c->*Link;
        l.prev = tail;
        l.next = nullptr;
        l.listed = true;
        if (tail != nullptr) {
            (tail->*Link).next = c;
        } else {
            head = c;
        }
        tail = c;
        ++count;
    }
    void remove(UrbContext* c) {
        UrbLink& l = c->*Link;
        if (!l.listed) return;
        if (l.prev != nullptr) {
            (l.prev->*Link).next = l.next;
        } else {
            head = l.next;
        }
        if (l.next != nullptr) {
            (l.next->*Link).prev = l.prev;
        } else {
            tail = l.prev;
        }
        l = UrbLink{};
        --count;
    }
};

class InflightUrbs {
  public:
    InflightUrbs() = default;
    InflightUrbs(const InflightUrbs&) = delete;
    InflightUrbs& operator=(const InflightUrbs&) = delete;

    // The worker, before the submission. With a deadline (ctx->deadlineNs,
    // CLOCK_MONOTONIC) the URB also joins the deadline list; returns its
    // sequence number for accepted(), 0 without a deadline.
    uint64_t add(UrbContext* ctx, bool withDeadline) EXCLUDES(mu_);
    // Off both lists (a failed submission, a reaped URB).
    void remove(UrbContext* ctx) EXCLUDES(mu_);

    // The worker, once the kernel accepted the URB of sequence seq: its
    // deadline may fire from now on. True when the deadline comes before
    // the reaper's next wake, so the reaper must be woken for it.
    [[nodiscard]] bool accepted(uint64_t seq, int64_t deadlineNs);

    // The reaper, before it polls: how long it may sleep (at most maxMs) so
    // that it wakes for the next deadline of an accepted URB.
    int pollTimeoutMs(int64_t nowNs, int maxMs) EXCLUDES(mu_);
    // The reaper: takes the accepted control URB whose deadline has passed
    // off the deadline list (it stays in flight until reaped); NULL when none
    // has. The URB stays valid for the caller: only the reaper reaps it.
    UrbContext* takeExpired(int64_t nowNs) EXCLUDES(mu_);

    size_t count() EXCLUDES(mu_);
    // Calls fn(ctx) for every URB in flight, in submission order, under the
    // lock (short work only: no ioctl).
    template <typename Fn>
    void forEach(Fn&& fn) EXCLUDES(mu_) {
        MutexLock l(&mu_);
        for (UrbContext* c = inflight_.head; c != nullptr; c = c->inflight.next) fn(c);
    }
    // With every thread stopped: takes every URB off both lists, passing each
    // to fn(ctx) in submission order.
    template <typename Fn>
    void clear(Fn&& fn) EXCLUDES(mu_) {
        MutexLock l(&mu_);
        while (UrbContext* c = inflight_.head) {
            inflight_.remove(c);
            deadlines_.remove(c);
            fn(c);
        }
    }

  private:
    // True when the deadline list's head may fire (its URB is accepted).
    bool headAccepted() REQUIRES(mu_);

    Mutex mu_;
    UrbList<&UrbContext::inflight> inflight_ GUARDED_BY(mu_);
    UrbList<&UrbContext::deadline> deadlines_ GUARDED_BY(mu_);
    uint64_t lastSeq_ GUARDED_BY(mu_) = 0;
    // The worker stores acceptedSeq_ and then reads reaperWakeAtNs_; the
    // reaper stores reaperWakeAtNs_ and then reads acceptedSeq_ (both
    // sequentially consistent): one of them always sees the other, so an
    // accepted deadline is either in the reaper's time-out or wakes it.
    std::atomic<uint64_t> acceptedSeq_{0};
    std::atomic<int64_t> reaperWakeAtNs_{0};
};

}  // namespace kestrun
