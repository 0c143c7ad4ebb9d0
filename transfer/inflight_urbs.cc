/*
 * Tracks a device's in-flight URBs, plus those with deadlines, on two intrusive lists under one
 * mutex; the worker adds URBs and publishes acceptance, while the reaper sizes its poll from the
 * accepted head and takes expired URBs.
 */
#include "transfer/inflight_urbs.h"

#include <time.h>

namespace kestrun {

int64_t monotonicNowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

uint64_t InflightUrbs::add(UrbContext* ctx, bool withDeadline) {
    MutexLock l(&mu_);
    inflight_.pushBack(ctx);
    if (!withDeadline) return 0;
    // Sequences start at 1, so the 0 returned without a deadline never matches a URB.
    ctx->submitSeq = ++lastSeq_;
    deadlines_.pushBack(ctx);
    return ctx->submitSeq;
}

void InflightUrbs::remove(UrbContext* ctx) {
    MutexLock l(&mu_);
    inflight_.remove(ctx);
    deadlines_.remove(ctx);
}

bool InflightUrbs::accepted(uint64_t seq, int64_t deadlineNs) {
    acceptedSeq_.store(seq);
    return deadlineNs < reaperWakeAtNs_.load();
}

bool InflightUrbs::headAccepted() {
    return deadlines_.head != nullptr && deadlines_.head->submitSeq <= acceptedSeq_.load();
}

int InflightUrbs::pollTimeoutMs(int64_t nowNs, int maxMs) {
    constexpr int64_t kMs = 1000000;
    // Stored before the lock, so a concurrent accepted() sees the default wake.
    reaperWakeAtNs_.store(nowNs + maxMs * kMs);
    MutexLock l(&mu_);
    if (!headAccepted()) return maxMs;
    const int64_t wait = deadlines_.head->deadlineNs - nowNs;
    if (wait >= maxMs * kMs) return maxMs;
    // Rounds up, so 1.2 ms left gives 2 and the reaper never wakes early; a passed deadline gives
    // 0.
    const int64_t ms = wait <= 0 ? 0 : (wait + kMs - 1) / kMs;
    reaperWakeAtNs_.store(nowNs + ms * kMs);
    return static_cast<int>(ms);
}

UrbContext* InflightUrbs::takeExpired(int64_t nowNs) {
    MutexLock l(&mu_);
    // Only the head needs checking because the list is in deadline order.
    if (!headAccepted() || deadlines_.head->deadlineNs > nowNs) return nullptr;
    UrbContext* c = deadlines_.head;
    deadlines_.remove(c);
    return c;
}

size_t InflightUrbs::count() {
    MutexLock l(&mu_);
    return inflight_.count;
}

}  // namespace kestrun
