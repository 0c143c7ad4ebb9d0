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
#include "devices/device_record.h"
#include "devices/device_table.h"
#include "devices/event_scripts.h"
#include "devices/hub_ports.h"
#include "devices/port_threads.h"
#include "net/connection.h"

namespace kestrun {

namespace {

Queue<DeviceManagerWorkItem> gWorkQueue;
Thread gDeviceManagerThread;

// Guards the running flag together with the appends, so that no item can be
// queued behind the stop marker where nothing would ever take it. Also
// guards the list of connection producers still waiting and the connection
// being removed, so that a connection's post either comes before its
// removal's mark (and is given up by it) or is refused. Before any item's
// lock.
Mutex gPostMu;
bool gRunning GUARDED_BY(gPostMu) = false;
std::vector<DeviceManagerWorkItem*> gConnectionWaiters GUARDED_BY(gPostMu);
// Removals run one at a time, on the DeviceManager thread; 0: none.
uint16_t gRemovingConnection GUARDED_BY(gPostMu) = 0;

std::atomic<IgnoreDeviceFn> gIgnoreDevice{nullptr};

Queue<BindRequest> gBindQueue;
Thread gBindThread;
bool gBindThreadRunning = false;  // main thread only

// The requests each connection has in the bind/unbind queue. Beyond the
// bound a request is dropped as a bind of a bound device is: no answer.
// Taken on its own, never with the queue's lock.
Mutex gBindCountMu;
std::map<uint16_t, size_t> gQueuedBindRequests GUARDED_BY(gBindCountMu);

void queueBindRequest(uint16_t connectionId, uint32_t deviceAddress, uint8_t bind)
    EXCLUDES(gBindCountMu) {
    size_t queued;
    {
        MutexLock l(&gBindCountMu);
        size_t& count = gQueuedBindRequests[connectionId];
        queued = count;
        if (count < kMaxQueuedBindRequests) ++count;
    }
    if (queued >= kMaxQueuedBindRequests) {
        logRepeatedWarning(connectionId,
                           "Warning, dropping bind and unbind requests of connection %u: %zu of "
                           "its requests wait already",
                           connectionId, queued);
        return;
    }
    gBindQueue.queuePush(new BindRequest{connectionId, deviceAddress, bind});
}

void bindRequestDone(uint16_t connectionId) EXCLUDES(gBindCountMu) {
    MutexLock l(&gBindCountMu);
    auto it = gQueuedBindRequests.find(connectionId);
    if (it == gQueuedBindRequests.end()) return;
    if (--it->second == 0) gQueuedBindRequests.erase(it);
}

void waitDone(DeviceManagerWorkItem* item) REQUIRES(item->lock) {
    while (!item->done && !item->abandoned) item->doneCondition.wait(&item->lock);
}

void unbindOrKick(uint16_t requester, uint32_t deviceAddress) {
    std::optional<BindingRecord> first = bindingTable().ofDevice(deviceAddress);
    if (!first) return;
    uint16_t bindingId = first->bindingId;
    std::optional<BindingRecord> again = bindingTable().byId(bindingId);
    uint32_t address = again ? again->deviceAddress : 0;
    uint16_t holder = again ? again->connectionId : 0;
    if (address != deviceAddress) return;
    if (requester == holder) {
        unbindDevice(bindingId, true, false);
        return;
    }
    // A kick. No script configured: the kick goes ahead; a script decides
    // by its exit status (0 refuses).
    if (std::optional<std::string> command = getRawStringProperty("OnDeviceKick")) {
        if (runOnDeviceKickScript(*command, bindingId, requester) == 0) return;
    }
    unbindDevice(bindingId, true, true);
}

void ignoreGate(const DeviceManagerWorkItem* item) {
    if (std::optional<std::string> command = getStringProperty("OnDeviceIgnore")) {
        if (runOnDeviceIgnoreScript(*command, item->connectionId, item->vendorId, item->productId,
                                    item->serial) == 0) {
            return;
        }
    }
    if (IgnoreDeviceFn fn = gIgnoreDevice.load()) {
        fn(item->connectionId, item->vendorId, item->productId, item->serial);
    }
}

bool deviceHasSysfsPath(uint32_t deviceAddress, const char* sysfsPath) {
    bool same = false;
    deviceTable().withRecord(deviceAddress,
                             [&](const DeviceRecord& d) { same = d.sysfsPath == sysfsPath; });
    return same;
}

void bindUnbindProcessingThread() {
    for (;;) {
        BindRequest* request = gBindQueue.queuePop();
        if (request == nullptr) return;
        processBindRequest(*request);
        bindRequestDone(request->connectionId);
        delete request;
    }
}

}  // namespace

void connectionRemovalBegins(uint16_t connectionId) {
    unbindConnectionDevices(connectionId);
}

void carryOutWorkItem(DeviceManagerWorkItem* item) {
    switch (item->kind) {
        case WORK_UNMANAGE_DEVICE:
            if (item->sysfsPath == nullptr ||
                deviceHasSysfsPath(item->deviceAddress, item->sysfsPath)) {
                unmanageDevice(item->deviceAddress, true);
            }
            break;
        case WORK_BIND:
            bindDevice(item->connectionId, item->deviceAddress);
            break;
        case WORK_UNBIND:
            unbindOrKick(item->connectionId, item->deviceAddress);
            break;
        case WORK_IGNORE_DEVICE:
            ignoreGate(item);
            break;
        case WORK_REMOVE_CONNECTION:
            // Marked before anything else: the removal joins the connection's
            // threads, so nothing they post may wait behind it.
            markConnectionRemoving(item->connectionId);
            removeConnection(item->connectionId, item->reason);
            clearConnectionRemoving(item->connectionId);
            break;
        default:
            break;
    }
}

void deviceManagerThread() {
    for (;;) {
        DeviceManagerWorkItem* item = gWorkQueue.queuePop();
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

int startDeviceManagerThread() {
    MutexLock l(&gPostMu);
    if (gRunning) return 0;
    int err = gDeviceManagerThread.start("DeviceManager", deviceManagerThread);
    if (err == 0) gRunning = true;
    return err;
}

void stopDeviceManagerThread() {
    {
        MutexLock l(&gPostMu);
        if (!gRunning) return;
        gRunning = false;
        gWorkQueue.queuePush(nullptr);
    }
    gDeviceManagerThread.join();
}

int postWorkItem(DeviceManagerWorkItem* item) {
    {
        MutexLock l(&gPostMu);
        if (!gRunning) return 0;
        gWorkQueue.queuePush(item);
    }
    MutexLock l(&item->lock);
    waitDone(item);
    return 1;
}

int postConnectionWorkItem(DeviceManagerWorkItem* item) {
    {
        MutexLock l(&gPostMu);
        if (!gRunning || item->connectionId == gRemovingConnection) {
            delete item;
            return 0;
        }
        gConnectionWaiters.push_back(item);
        gWorkQueue.queuePush(item);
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
        MutexLock l(&gPostMu);
        std::erase(gConnectionWaiters, item);
    }
    // No abandon can follow done (it skips finished items), so the
    // DeviceManager thread has left the item to us.
    delete item;
    return 1;
}

void markConnectionRemoving(uint16_t connectionId) {
    MutexLock l(&gPostMu);
    gRemovingConnection = connectionId;
    for (auto it = gConnectionWaiters.begin(); it != gConnectionWaiters.end();) {
        DeviceManagerWorkItem* item = *it;
        MutexLock il(&item->lock);
        if (item->connectionId == connectionId && !item->done) {
            item->abandoned = true;
            item->doneCondition.signal();
            it = gConnectionWaiters.erase(it);
        } else {
            ++it;
        }
    }
}

void clearConnectionRemoving(uint16_t connectionId) {
    MutexLock l(&gPostMu);
    if (gRemovingConnection == connectionId) gRemovingConnection = 0;
}

void setIgnoreDeviceOperation(IgnoreDeviceFn fn) {
    gIgnoreDevice.store(fn);
}

int postConnectionRemoval(uint16_t connectionId, const char* reason) {
    DeviceManagerWorkItem item;
    item.kind = WORK_REMOVE_CONNECTION;
    item.connectionId = connectionId;
    item.reason = reason;
    return postWorkItem(&item);
}

void handleBindRequest(uint16_t connectionId, uint32_t deviceAddress) {
    queueBindRequest(connectionId, deviceAddress, 1);
}

void handleUnbindRequest(uint16_t connectionId, uint32_t deviceAddress) {
    queueBindRequest(connectionId, deviceAddress, 0);
}

void processBindRequest(const BindRequest& request) {
    // A device already bound: dropped without an answer.
    if (request.bind != 0 && bindingTable().ofDevice(request.deviceAddress)) return;
    auto* item = new DeviceManagerWorkItem;
    item->kind = request.bind != 0 ? WORK_BIND : WORK_UNBIND;
    item->connectionId = request.connectionId;
    item->deviceAddress = request.deviceAddress;
    // A connection's request: dropped, unanswered, once its removal has begun
    // (it would bind or kick for a client that is going).
    (void)postConnectionWorkItem(item);
}

// --- start-up and shutdown steps ---

void createBindUnbindQueue() {}

int startBindUnbindProcessingThread() {
    if (gBindThreadRunning) return 0;
    // main logs a failure.
    int err = gBindThread.start("bindUnbind", bindUnbindProcessingThread);
    if (err != 0) return err;
    gBindThreadRunning = true;
    return 0;
}

void stopBindUnbindProcessingThread() {
    if (gBindThreadRunning) {
        gBindQueue.queuePush(nullptr);
        gBindThread.join();
        gBindThreadRunning = false;
    }
    gBindQueue.queueClearFree();
    MutexLock l(&gBindCountMu);
    gQueuedBindRequests.clear();
}

int startDeviceManager() {
    reopenPortThreads();
    return startDeviceManagerThread();
}

void stopDeviceManager() {
    // The port threads first: none may start or run once devices go.
    closePortThreads();
    for (;;) {
        uint32_t address = 0;
        if (!deviceTable().withFirst([](const DeviceRecord&) { return true; },
                                     [&](const DeviceRecord& d) { address = d.deviceAddress; })) {
            break;
        }
        size_t before = deviceTable().count();
        unmanageDevice(address, false);
        // A record the removal could not take off the table would loop here.
        if (deviceTable().count() >= before) break;
    }
    if (bindingTable().count() > 0) {
        logWarning("Warning, stopping DeviceManager while there are bound devices");
    }
    bindingTable().clear();
    stopDeviceManagerThread();
    portPowerList().queueClearFree();
}

}  // namespace kestrun
