#include "transfer/device_transfer_state.h"

#include <unordered_set>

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
                                         std::string path)
    : deviceAddress(address), sysfsPath(std::move(path)), handle(std::move(usbfs)) {}

DeviceTransferState::~DeviceTransferState() {
    // Owners stop the threads first: what is left now will never complete.
    releaseLeftovers();
}

void DeviceTransferState::abandonItem(CompletionItem* item) {
    MutexLock l(&abandonedMu_);
    abandonedItems_.push_back(item);
}

size_t DeviceTransferState::releaseLeftovers() {
    // Every thread that could reap, dispatch or submit has stopped: what is
    // still listed will never complete. Closing the descriptor makes the
    // kernel kill those URBs and let go of their buffers before they are
    // freed. Each transfer is answered once.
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
        item->status.store(-19);
        item->actualLength = 0;
        deliverCompletion(item);
    }
    return left;
}

}  // namespace kestrun
