#include "net/queue_budget.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/log.h"
#include "core/sysroot.h"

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
    // memory up.
    QueueBounds b{};
    b.total = static_cast<size_t>(total);
    b.transmit = std::min(b.total / 4, size_t{64} << 20);
    b.dispatch = std::min(b.total / 32, size_t{8} << 20);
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

QueueBudget::QueueBudget(QueueBounds bounds, int64_t (*now)())
    : bounds_(bounds), now_(now != nullptr ? now : queueClockMs) {}

QueueBudget::Share::Share(QueueBudget& budget, uint16_t connectionId,
                          std::atomic<const char*>* removalReason)
    : budget_(budget), connectionId_(connectionId), removalReason_(removalReason) {
    MutexLock l(&budget_.mu_);
    budget_.shares_.push_back(this);
}

QueueBudget::Share::~Share() {
    releaseAll();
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
    removalReason_->store("transmit queue full");
    return true;
}

bool QueueBudget::Share::reserve(size_t size, Overflow overflow) {
    if (condemned_.load()) return false;
    size_t queued = bytes_.load();
    do {
        if (queued != 0 && queued + size > budget_.bounds_.transmit) {
            if (overflow == Overflow::kRemove) (void)condemn(queued, 0);
            return false;
        }
    } while (!bytes_.compare_exchange_weak(queued, queued + size));
    // The stall is measured from when bytes began to wait.
    if (queued == 0) progress();
    const size_t held = budget_.held_.fetch_add(size, std::memory_order_relaxed) + size;
    if (held > budget_.bounds_.total && budget_.choose(this)) {
        release(size);
        return false;
    }
    return true;
}

void QueueBudget::Share::hold(size_t size) {
    if (bytes_.fetch_add(size) == 0) progress();
    budget_.held_.fetch_add(size, std::memory_order_relaxed);
}

void QueueBudget::Share::release(size_t size) {
    if (size == 0) return;
    bytes_.fetch_sub(size);
    budget_.held_.fetch_sub(size, std::memory_order_relaxed);
}

bool QueueBudget::choose(Share* asker) {
    MutexLock l(&mu_);
    const size_t held = held_.load(std::memory_order_relaxed);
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
