#include "transfer/device_transfer_state.h"

#include <cstring>
#include <unordered_set>
#include <vector>

#include "core/log.h"
#include "core/wire_status.h"

namespace kestrun {

bool RequestQueue::push(DeviceRequest* request) {
    MutexLock l(&mu_);
    if (closed_) return false;
    ++pending_;
    queue_.queuePush(request);
    return true;
}

void RequestQueue::close() {
    MutexLock l(&mu_);
    if (closed_) return;
    closed_ = true;
    queue_.queuePush(nullptr);
}

void RequestQueue::workerStarted() {
    MutexLock l(&mu_);
    workerStarted_ = true;
}

bool RequestQueue::beginInline() {
    MutexLock l(&mu_);
    if (closed_ || !workerStarted_ || pending_ != 0 || inlineRunning_) return false;
    inlineRunning_ = true;
    return true;
}

void RequestQueue::endInline() {
    // Signalled under the lock: the stop may free the device's state as soon
    // as it sees the run ended.
    MutexLock l(&mu_);
    inlineRunning_ = false;
    inlineDone_.signalAll();
}

void RequestQueue::beginRun() {
    MutexLock l(&mu_);
    while (inlineRunning_) inlineDone_.wait(&mu_);
}

void RequestQueue::endRun() {
    MutexLock l(&mu_);
    --pending_;
}

bool RequestQueue::idle() {
    MutexLock l(&mu_);
    return pending_ == 0 && !inlineRunning_;
}

void RequestQueue::waitInlineDone() {
    MutexLock l(&mu_);
    while (inlineRunning_) inlineDone_.wait(&mu_);
}

// The queue outlives its pushers (the worker and the reaper are stopped
// before the device's state goes): the dispatcher is woken after the unlock,
// so that it does not wake only to wait for the lock.
bool CompletionQueue::push(CompletionItem* item) {
    {
        MutexLock l(&mu_);
        if (closed_) return false;
        items_.push_back(item);
    }
    changed_.signal();
    return true;
}

void CompletionQueue::close() {
    MutexLock l(&mu_);
    if (closed_) return;
    closed_ = true;
    items_.push_back(nullptr);
    changed_.signal();
}

int CompletionQueue::waitNext(CompletionItem** item, bool waitingItems, int timeoutMs) {
    MutexLock l(&mu_);
    if (items_.empty() && !woken_) {
        if (waitingItems) {
            changed_.waitFor(&mu_, std::chrono::milliseconds(timeoutMs));
        } else {
            while (items_.empty()) changed_.wait(&mu_);
        }
    }
    woken_ = false;
    if (items_.empty()) return 0;
    *item = items_.front();
    items_.pop_front();
    if (items_.empty()) empty_.signalAll();
    return 1;
}

void CompletionQueue::wake() {
    {
        MutexLock l(&mu_);
        woken_ = true;
    }
    changed_.signal();
}

void CompletionQueue::waitEmpty() {
    MutexLock l(&mu_);
    while (!items_.empty()) empty_.wait(&mu_);
}

size_t CompletionQueue::count() {
    MutexLock l(&mu_);
    return items_.size();
}

DeviceTransferState::DeviceTransferState(uint32_t address, std::unique_ptr<Usbfs> usbfs,
                                         std::string path, HandleOpenings* openings)
    : deviceAddress(address), sysfsPath(std::move(path)), handle(std::move(usbfs), openings) {}

DeviceTransferState::~DeviceTransferState() {
    // Owners stop the threads first: what is left now will never complete.
    releaseLeftovers();
}

size_t DeviceTransferState::countInflightUrbs(uint32_t endpoint) {
    size_t n = 0;
    inflightUrbs.forEach([&](UrbContext* ctx) {
        if (ctx->urb->endpoint == (endpoint & 0xff)) ++n;
    });
    return n;
}

void DeviceTransferState::discardUrbs(uint32_t endpoint, const char* reason) {
    // Copied out under the list's lock and discarded without it: a discard
    // is an ioctl.
    std::vector<usbdevfs_urb*> snapshot;
    inflightUrbs.forEach([&](UrbContext* ctx) {
        if (endpoint == kAllEndpoints || ctx->urb->endpoint == endpoint) {
            snapshot.push_back(ctx->urb);
        }
    });
    for (usbdevfs_urb* urb : snapshot) {
        UsbfsHandle::Ref ref = handle.acquire();
        if (!ref) return;
        int r = ref->discardUrb(urb);
        if (r < 0) logDiscardUrbError(urb, reason, r);
    }
}

void DeviceTransferState::logDiscardUrbError(usbdevfs_urb* urb, const char* reason, int error) {
    if (error == -ENODEV) return;
    // Its client's cancels can repeat it: limited for the device.
    logRepeated(LOG_WARNING, deviceSource(deviceAddress),
                "Error %d discarding urb %p for device %s, %s (%s)", -error,
                static_cast<void*>(urb), sysfsPath.c_str(), reason, strerror(-error));
}

void DeviceTransferState::abandonItem(CompletionItem* item) {
    MutexLock l(&abandonedMu_);
    abandonedItems_.push_back(item);
}

size_t DeviceTransferState::releaseLeftovers() {
    // Every thread that could reap, dispatch or submit has stopped and the
    // handle is closed: what is still listed will never be reaped. The
    // kernel writes a URB back only when it is reaped, and the data of one
    // in a mapped buffer lands in pages the kernel holds until it is done
    // with the URB, so the blocks may go now even when the file outlives the
    // close (a mapping still held, the URB discarded and not yet given back).
    // Each transfer is answered once.
    handle.close();
    size_t left = 0;
    std::unordered_set<CompletionItem*> items;
    inflightUrbs.clear([&](UrbContext* ctx) {
        items.insert(ctx->completion);
        ++left;
    });
    {
        MutexLock l(&abandonedMu_);
        items.insert(abandonedItems_.begin(), abandonedItems_.end());
        abandonedItems_.clear();
    }
    for (CompletionItem* item : items) {
        item->status.store(kStatusNoDevice);
        item->actualLength = 0;
        deliverCompletion(item);
    }
    return left;
}

size_t DeviceTransferState::releaseDeadUrbs() {
    // Counted per transfer under the list's lock, while every block is
    // still referred to by a listed URB; a transfer's URBs sit next to each
    // other (one thread submits at a time), so a 3,200-URB transfer is one
    // entry. The same transfer listed twice only splits its count.
    struct Dead {
        CompletionItem* item;
        int32_t urbs;
    };
    std::vector<Dead> dead;
    size_t left = 0;
    inflightUrbs.clear([&](UrbContext* ctx) {
        ++left;
        if (!dead.empty() && dead.back().item == ctx->completion) {
            ++dead.back().urbs;
        } else {
            dead.push_back({ctx->completion, 1});
        }
    });
    for (const Dead& d : dead) {
        CompletionItem* i = d.item;
        // The reaper's fields: it is stopped, and the count below publishes
        // them as its own accounting does.
        i->status.store(kStatusNoDevice);
        i->actualLength = 0;
        const int32_t reaped = i->urbsReaped.fetch_add(d.urbs) + d.urbs;
        if (reaped == i->urbCount) {
            deliverCompletion(i);
        } else if (dispatcherWaiting.load()) {
            completionQueue.wake();
        }
    }
    return left;
}

}  // namespace kestrun
