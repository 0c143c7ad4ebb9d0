#include "devices/device_manager.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "core/log.h"
#include "core/property_store.h"
#include "core/queue.h"
#include "core/thread.h"
#include "devices/bind.h"
#include "devices/bindings.h"
#include "devices/device_peers.h"
#include "devices/device_record.h"
#include "devices/device_table.h"
#include "devices/event_scripts.h"

namespace kestrun {

namespace {

void waitDone(DeviceManagerWorkItem* item) REQUIRES(item->lock) {
    while (!item->done && !item->abandoned) item->doneCondition.wait(&item->lock);
}

void unbindOrKick(DeviceManager& manager, uint16_t requester, uint32_t deviceAddress) {
    // A requester removed while its request waited in the bind queue: the
    // request went with it (it would kick for a client that is gone). Asked
    // here, on the thread that runs the removals, the answer holds.
    if (!manager.peers().connectionIdentity(requester)) return;
    BindingTable& bindings = manager.bindings();
    std::optional<BindingRecord> first = bindings.ofDevice(deviceAddress);
    if (!first) return;
    uint16_t bindingId = first->bindingId;
    std::optional<BindingRecord> again = bindings.byId(bindingId);
    uint32_t address = again ? again->deviceAddress : 0;
    uint16_t holder = again ? again->connectionId : 0;
    if (address != deviceAddress) return;
    if (requester == holder) {
        unbindDevice(manager, bindingId, true, false);
        return;
    }
    // A kick. No script configured: the kick goes ahead; a script decides
    // by its exit status (0 refuses).
    if (std::optional<std::string> command = getRawStringProperty("OnDeviceKick")) {
        if (runOnDeviceKickScript(manager.table(), manager.peers(), *command, bindingId,
                                  requester) == 0) {
            return;
        }
    }
    unbindDevice(manager, bindingId, true, true);
}

}  // namespace

void DeviceManager::ignoreGate(const DeviceManagerWorkItem* item) {
    if (std::optional<std::string> command = getStringProperty("OnDeviceIgnore")) {
        if (runOnDeviceIgnoreScript(peers_, *command, item->connectionId, item->vendorId,
                                    item->productId, item->serial) == 0) {
            return;
        }
    }
    if (ignoreDevice_ != nullptr) {
        ignoreDevice_(*this, item->connectionId, item->vendorId, item->productId, item->serial);
    }
}

namespace {

bool deviceHasSysfsPath(DeviceTable& table, uint32_t deviceAddress, const char* sysfsPath) {
    bool same = false;
    table.withRecord(deviceAddress,
                     [&](const DeviceRecord& d) { same = d.sysfsPath == sysfsPath; });
    return same;
}

}  // namespace

void DeviceManager::queueBindRequest(uint16_t connectionId, uint32_t deviceAddress, uint8_t bind) {
    // Beyond its bound a request is dropped as a bind of a bound device is:
    // no answer.
    size_t queued = 0;
    if (!bindQueue_.push(BindRequest{connectionId, deviceAddress, bind}, &queued)) {
        logRepeatedWarning(connectionId,
                           "Warning, dropping bind and unbind requests of connection %u: %zu of "
                           "its requests wait already",
                           connectionId, queued);
    }
}

void DeviceManager::bindUnbindProcessingThread() {
    BindRequest request;
    while (bindQueue_.pop(&request)) processBindRequest(request);
}

DeviceManager::~DeviceManager() {
    stopBindUnbindProcessingThread();
    stopDeviceManagerThread();
}

void DeviceManager::connectionRemovalBegins(uint16_t connectionId) {
    unbindConnectionDevices(*this, connectionId);
}

void DeviceManager::carryOutWorkItem(DeviceManagerWorkItem* item) {
    switch (item->kind) {
        case WORK_UNMANAGE_DEVICE:
            if (item->sysfsPath == nullptr ||
                deviceHasSysfsPath(table_, item->deviceAddress, item->sysfsPath)) {
                unmanageDevice(*this, item->deviceAddress, true);
            }
            break;
        case WORK_BIND:
            bindDevice(*this, item->connectionId, item->deviceAddress);
            break;
        case WORK_UNBIND:
            unbindOrKick(*this, item->connectionId, item->deviceAddress);
            break;
        case WORK_IGNORE_DEVICE:
            ignoreGate(item);
            break;
        case WORK_REMOVE_CONNECTION:
            // Marked before anything else: the removal joins the connection's
            // threads, so nothing they post may wait behind it.
            markConnectionRemoving(item->connectionId);
            peers_.removeConnection(item->connectionId, item->reason);
            clearConnectionRemoving(item->connectionId);
            break;
        default:
            break;
    }
}

void DeviceManager::deviceManagerThread() {
    for (;;) {
        DeviceManagerWorkItem* item = workQueue_.queuePop();
        if (item == nullptr) return;
        bool skip;
        {
            MutexLock l(&item->lock);
            skip = item->abandoned;
        }
        if (skip) {
            delete item;
            continue;
        }
        carryOutWorkItem(item);
        bool abandoned;
        {
            MutexLock l(&item->lock);
            item->done = true;
            abandoned = item->abandoned;
            // Signalled before the lock is released: the producer frees the
            // item only after it has seen done under this lock.
            item->doneCondition.signal();
        }
        if (abandoned) delete item;
    }
}

int DeviceManager::startDeviceManagerThread() {
    MutexLock l(&postMu_);
    if (running_) return 0;
    int err = thread_.start("DeviceManager", [this] { deviceManagerThread(); });
    if (err == 0) running_ = true;
    return err;
}

void DeviceManager::stopDeviceManagerThread() {
    {
        MutexLock l(&postMu_);
        if (!running_) return;
        running_ = false;
        workQueue_.queuePush(nullptr);
    }
    thread_.join();
}

int DeviceManager::postWorkItem(DeviceManagerWorkItem* item) {
    {
        MutexLock l(&postMu_);
        if (!running_) return 0;
        workQueue_.queuePush(item);
    }
    MutexLock l(&item->lock);
    waitDone(item);
    return 1;
}

int DeviceManager::postConnectionWorkItem(DeviceManagerWorkItem* item) {
    return postConnectionWork(item, false);
}

int DeviceManager::postConnectionWork(DeviceManagerWorkItem* item, bool fromBindQueue) {
    {
        MutexLock l(&postMu_);
        // The held request's drop is marked under this lock too: it is
        // either seen here or the removal's mark abandons the item.
        if (!running_ || item->connectionId == removingConnection_ ||
            (fromBindQueue && bindQueue_.heldDropped(item->connectionId))) {
            delete item;
            return 0;
        }
        connectionWaiters_.push_back(item);
        workQueue_.queuePush(item);
    }
    bool done;
    {
        MutexLock l(&item->lock);
        waitDone(item);
        done = item->done;
    }
    if (!done) {
        // Abandoned: the DeviceManager thread, busy with this connection's
        // removal, frees the item once it reaches it.
        return 0;
    }
    {
        MutexLock l(&postMu_);
        std::erase(connectionWaiters_, item);
    }
    // No abandon can follow done (it skips finished items), so the
    // DeviceManager thread has left the item to us.
    delete item;
    return 1;
}

void DeviceManager::markConnectionRemoving(uint16_t connectionId) {
    MutexLock l(&postMu_);
    removingConnection_ = connectionId;
    // Left queued, an unbind would be carried out after the removal, as a
    // kick by a connection that no longer exists.
    (void)bindQueue_.dropConnection(connectionId);
    for (auto it = connectionWaiters_.begin(); it != connectionWaiters_.end();) {
        DeviceManagerWorkItem* item = *it;
        MutexLock il(&item->lock);
        if (item->connectionId == connectionId && !item->done) {
            item->abandoned = true;
            item->doneCondition.signal();
            it = connectionWaiters_.erase(it);
        } else {
            ++it;
        }
    }
}

void DeviceManager::clearConnectionRemoving(uint16_t connectionId) {
    MutexLock l(&postMu_);
    if (removingConnection_ == connectionId) removingConnection_ = 0;
}

int DeviceManager::postConnectionRemoval(uint16_t connectionId, const char* reason) {
    DeviceManagerWorkItem item;
    item.kind = WORK_REMOVE_CONNECTION;
    item.connectionId = connectionId;
    item.reason = reason;
    return postWorkItem(&item);
}

void DeviceManager::handleBindRequest(uint16_t connectionId, uint32_t deviceAddress) {
    queueBindRequest(connectionId, deviceAddress, 1);
}

void DeviceManager::handleUnbindRequest(uint16_t connectionId, uint32_t deviceAddress) {
    queueBindRequest(connectionId, deviceAddress, 0);
}

void DeviceManager::processBindRequest(const BindRequest& request) {
    // A device already bound: dropped without an answer.
    if (request.bind != 0 && bindings_.ofDevice(request.deviceAddress)) return;
    auto* item = new DeviceManagerWorkItem;
    item->kind = request.bind != 0 ? WORK_BIND : WORK_UNBIND;
    item->connectionId = request.connectionId;
    item->deviceAddress = request.deviceAddress;
    // A connection's request: dropped, unanswered, once its removal has begun
    // (it would bind or kick for a client that is going).
    (void)postConnectionWork(item, true);
}

// --- start-up and shutdown steps ---

int DeviceManager::startBindUnbindProcessingThread() {
    if (bindThreadRunning_) return 0;
    bindQueue_.reopen();
    // main logs a failure.
    int err = bindThread_.start("bindUnbind", [this] { bindUnbindProcessingThread(); });
    if (err != 0) return err;
    bindThreadRunning_ = true;
    return 0;
}

void DeviceManager::stopBindUnbindProcessingThread() {
    if (bindThreadRunning_) {
        // What waits is still carried out first.
        bindQueue_.stop();
        bindThread_.join();
        bindThreadRunning_ = false;
    }
    bindQueue_.clear();
}

int DeviceManager::startDeviceManager() {
    return startDeviceManagerThread();
}

void DeviceManager::stopDeviceManager() {
    for (;;) {
        uint32_t address = 0;
        if (!table_.withFirst([](const DeviceRecord&) { return true; },
                              [&](const DeviceRecord& d) { address = d.deviceAddress; })) {
            break;
        }
        size_t before = table_.count();
        unmanageDevice(*this, address, false);
        // A record the removal could not take off the table would loop here.
        if (table_.count() >= before) break;
    }
    if (bindings_.count() > 0) {
        logWarning("Warning, stopping DeviceManager while there are bound devices");
    }
    bindings_.clear();
    stopDeviceManagerThread();
}

}  // namespace kestrun
