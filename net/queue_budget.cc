#include "net/queue_budget.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "core/log.h"
#include "core/sysroot.h"
#include "net/message_types.h"

namespace kestrun {

int64_t queueClockMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

namespace {

// The first line of the file, or "" when it cannot be read.
std::string firstLine(const std::string& path) {
    FILE* f = fopen(path.c_str(), "re");
    if (f == nullptr) return {};
    char line[4096];
    std::string text = fgets(line, sizeof line, f) != nullptr ? line : "";
    fclose(f);
    return text;
}

uint64_t memTotal() {
    FILE* f = fopen(sysPath("/proc/meminfo").c_str(), "re");
    if (f == nullptr) return 0;
    char line[256];
    unsigned long long kib = 0;
    while (fgets(line, sizeof line, f) != nullptr) {
        if (sscanf(line, "MemTotal: %llu kB", &kib) == 1) break;
    }
    fclose(f);
    return static_cast<uint64_t>(kib) * 1024;
}

// A cgroup limit file's number; 0 when the file holds none ("max").
uint64_t limitIn(const std::string& path) {
    std::string limit = firstLine(sysPath(path));
    char* end = nullptr;
    unsigned long long bytes = strtoull(limit.c_str(), &end, 10);
    return end != limit.c_str() ? static_cast<uint64_t>(bytes) : 0;
}

// The memory limit of the process's cgroup: v2's memory.max, or v1's
// memory.limit_in_bytes where the memory controller is a v1 hierarchy (the
// lower when a hybrid host has both); 0 when none is set. v1's "no limit"
// is a number past any machine's memory, so it never wins.
uint64_t cgroupLimit() {
    FILE* f = fopen(sysPath("/proc/self/cgroup").c_str(), "re");
    if (f == nullptr) return 0;
    char line[4096];
    uint64_t lowest = 0;
    auto take = [&lowest](uint64_t limit) {
        if (limit != 0 && (lowest == 0 || limit < lowest)) lowest = limit;
    };
    // Each line is "hierarchy:controllers:path"; v2's is "0::path".
    while (fgets(line, sizeof line, f) != nullptr) {
        std::string_view text(line);
        while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
        const size_t first = text.find(':');
        const size_t second = first == std::string_view::npos ? first : text.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const std::string_view controllers = text.substr(first + 1, second - first - 1);
        const std::string path(text.substr(second + 1));
        if (text.substr(0, first) == "0" && controllers.empty()) {
            take(limitIn("/sys/fs/cgroup" + path + "/memory.max"));
            continue;
        }
        for (std::string_view rest = controllers; !rest.empty();) {
            const size_t comma = rest.find(',');
            if (rest.substr(0, comma) == "memory") {
                take(limitIn("/sys/fs/cgroup/memory" + path + "/memory.limit_in_bytes"));
                break;
            }
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
    }
    fclose(f);
    return lowest;
}

}  // namespace

QueueBounds QueueBudget::boundsForMemory(uint64_t memoryBytes) {
    constexpr uint64_t kMostTotal = uint64_t{1} << 30;
    constexpr uint64_t kLeastTotal = uint64_t{8} << 20;
    // Unknown memory: the largest total.
    uint64_t total = memoryBytes == 0 ? kMostTotal : memoryBytes / 8;
    total = std::clamp(total, kLeastTotal, kMostTotal);
    // A quarter of the total for one connection's replies, a thirty-second
    // for what it sent and waits to be handled: 64 and 8 MiB from 2 GiB of
    // memory up. A message may take a connection's whole transmit bound, up
    // to the protocol's largest.
    QueueBounds b{};
    b.total = static_cast<size_t>(total);
    b.transmit = std::min(b.total / 4, size_t{64} << 20);
    b.dispatch = std::min(b.total / 32, size_t{8} << 20);
    b.message = std::min(b.transmit, static_cast<size_t>(kMaxMessageSize));
    return b;
}

uint64_t QueueBudget::machineMemory() {
    uint64_t memory = memTotal();
    if (memory == 0) {
        long pages = sysconf(_SC_PHYS_PAGES);
        long pageSize = sysconf(_SC_PAGESIZE);
        if (pages > 0 && pageSize > 0) {
            memory = static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
        }
    }
    uint64_t limit = cgroupLimit();
    if (limit != 0 && (memory == 0 || limit < memory)) memory = limit;
    return memory;
}

namespace {

// A thousandth of the total at most, so that what the steps hide stays small
// beside it; 16 KiB covers a request and its reply at depth one.
size_t foldStepFor(size_t total) {
    return std::clamp<size_t>(total / 1024, 1, size_t{16} << 10);
}

}  // namespace

QueueBudget::QueueBudget(QueueBounds bounds, int64_t (*now)())
    : bounds_(bounds),
      now_(now != nullptr ? now : queueClockMs),
      foldStep_(foldStepFor(bounds.total)) {}

QueueBudget::Share::Share(QueueBudget& budget, uint16_t connectionId,
                          std::function<void(const char*)> askRemoval)
    : budget_(budget), connectionId_(connectionId), askRemoval_(std::move(askRemoval)) {
    MutexLock l(&budget_.mu_);
    budget_.shares_.push_back(this);
}

QueueBudget::Share::~Share() {
    releaseAll();
    releaseReceived(rx_.load());
    MutexLock l(&budget_.mu_);
    auto& shares = budget_.shares_;
    shares.erase(std::find(shares.begin(), shares.end(), this));
}

bool QueueBudget::Share::condemn(size_t queued, size_t heldInAll) {
    if (condemned_.exchange(true)) return false;
    if (heldInAll == 0) {
        logWarning("Warning, connection %u does not read: %zu bytes wait to be sent", connectionId_,
                   queued);
    } else {
        logWarning(
            "Warning, connection %u does not read: %zu bytes wait to be sent, the most while "
            "all connections hold %zu of %zu",
            connectionId_, queued, heldInAll, budget_.bounds_.total);
    }
    askRemoval_("transmit queue full");
    return true;
}

bool QueueBudget::Share::fold() {
    const size_t step = budget_.foldStep_;
    bool lowered = false;
    size_t folded = folded_.load();
    // Whoever changed the bytes folds; a fold made from a sum another thread
    // has changed since is made again from the new sum, so the last one to
    // look leaves the total right.
    for (;;) {
        const size_t target = own() / step * step;
        if (target == folded) return lowered;
        if (!folded_.compare_exchange_weak(folded, target)) continue;
        budget_.held_.fetch_add(static_cast<ptrdiff_t>(target) - static_cast<ptrdiff_t>(folded));
        if (target < folded) lowered = true;
        if (folded == 0) budget_.holders_.fetch_add(1);
        if (target == 0) budget_.holders_.fetch_sub(1);
        folded = target;
    }
}

size_t QueueBudget::Share::heldWithOwn() const {
    const ptrdiff_t others = budget_.held_.load() - static_cast<ptrdiff_t>(folded_.load());
    return (others > 0 ? static_cast<size_t>(others) : 0) + own();
}

size_t QueueBudget::Share::part() const {
    ptrdiff_t holders = budget_.holders_.load();
    if (folded_.load() == 0) ++holders;
    return budget_.bounds_.total / static_cast<size_t>(holders > 0 ? holders : 1);
}

bool QueueBudget::Share::mayReceive(size_t size) const {
    return heldWithOwn() + size <= budget_.bounds_.total || own() + size <= part();
}

bool QueueBudget::Share::overShare() const {
    return heldWithOwn() > budget_.bounds_.total && own() > part();
}

bool QueueBudget::Share::reserve(size_t size, Overflow overflow) {
    if (condemned_.load()) return false;
    const QueueBounds& b = budget_.bounds_;
    size_t queued = tx_.load();
    do {
        if (size > b.transmit || (queued != 0 && queued + size > b.transmit)) {
            if (overflow == Overflow::kRemove) (void)condemn(queued, 0);
            return false;
        }
    } while (!tx_.compare_exchange_weak(queued, queued + size));
    // The stall is measured from when bytes began to wait.
    if (queued == 0) progress();
    (void)fold();
    if (heldWithOwn() <= b.total) return true;
    bool refused = budget_.choose(this);
    // Past the total another client's bytes are dropped rather than queued
    // beyond this share's part; its own replies are kept (its requests wait).
    if (!refused && overflow == Overflow::kKeep && own() > part()) refused = true;
    if (refused) release(size);
    return !refused;
}

void QueueBudget::Share::hold(size_t size) {
    if (tx_.fetch_add(size) == 0) progress();
    (void)fold();
}

void QueueBudget::Share::release(size_t size) {
    if (size == 0) return;
    tx_.fetch_sub(size);
    released(fold());
}

void QueueBudget::Share::takeReceived(size_t size) {
    rx_.fetch_add(size);
    (void)fold();
}

void QueueBudget::Share::releaseReceived(size_t size) {
    if (size == 0) return;
    rx_.fetch_sub(size);
    released(fold());
}

void QueueBudget::Share::released(bool totalLowered) {
    // Sequentially consistent against beginWait: either the waiter sees the
    // smaller count when it looks a last time, or this sees the waiter.
    if (totalLowered) {
        if (budget_.waiters_.load() != 0) budget_.wakeWaiters();
        return;
    }
    // Only this share's own threads wait on what it alone holds; its wake
    // outlives every caller (the share's owner joins them first).
    if (waiting_.load() != 0 && wake_) wake_();
}

void QueueBudget::Share::beginWait() {
    waiting_.fetch_add(1);
    budget_.waiters_.fetch_add(1);
}

void QueueBudget::Share::endWait() {
    waiting_.fetch_sub(1);
    budget_.waiters_.fetch_sub(1);
}

void QueueBudget::wakeWaiters() {
    MutexLock l(&mu_);
    for (Share* s : shares_) {
        if (s->waiting_.load() != 0 && s->wake_) s->wake_();
    }
}

bool QueueBudget::choose(Share* asker) {
    MutexLock l(&mu_);
    const size_t held = asker->heldWithOwn();
    if (held <= bounds_.total) return false;
    const int64_t now = now_();
    // What the condemned still hold goes at their removal.
    size_t condemnedBytes = 0;
    Share* largest = nullptr;
    size_t most = 0;
    for (Share* s : shares_) {
        const size_t bytes = s->bytes();
        if (s->condemned()) {
            condemnedBytes += bytes;
            continue;
        }
        if (bytes == 0 || now - s->lastProgressMs_.load(std::memory_order_relaxed) < kStallMs) {
            continue;
        }
        if (bytes > most) {
            most = bytes;
            largest = s;
        }
    }
    if (held > condemnedBytes + bounds_.total && largest != nullptr) {
        (void)largest->condemn(most, held);
    }
    return asker->condemned();
}

}  // namespace kestrun
