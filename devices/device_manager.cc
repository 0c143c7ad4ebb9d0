#include "devices/device_manager.h"

#include <pthread.h>

#include <cerrno>

#include "core/queue.h"
#include "core/slots.h"
#include "core/thread.h"
#include "net/connection.h"

namespace kestrun {

namespace {

Queue<DeviceManagerWorkItem> gWorkQueue;
Thread gDeviceManagerThread;

// Guards the running flag together with the appends, so that no item can be
// queued behind the stop marker where nothing would ever take it.
Mutex gPostMu;
bool gRunning GUARDED_BY(gPostMu) = false;

// The analysis cannot tie a CondVar to the mutex its caller holds.
void waitDone(DeviceManagerWorkItem* item) NO_THREAD_SAFETY_ANALYSIS {
    while (!item->done) item->doneCondition.wait();
}

void carryOut(DeviceManagerWorkItem* item) {
    switch (item->kind) {
        case WORK_REMOVE_CONNECTION:
            removeConnection(item->connectionId, item->reason);
            break;
        default:
            // Device kinds join as the device manager gains them.
            break;
    }
}

}  // namespace

void deviceManagerThread() {
    for (;;) {
        DeviceManagerWorkItem* item = gWorkQueue.queuePop();
        if (item == nullptr) return;
        carryOut(item);
        MutexLock l(&item->lock);
        item->done = true;
        // Signalled before the lock is released: the producer frees the item
        // only after it has seen done under this lock.
        item->doneCondition.signal();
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

int postConnectionRemoval(uint16_t connectionId, const char* reason) {
    DeviceManagerWorkItem item;
    item.kind = WORK_REMOVE_CONNECTION;
    item.connectionId = connectionId;
    item.reason = reason;
    return postWorkItem(&item);
}

// --- slots of core/slots.h ---

int startDeviceManager() {
    // The device, bindings and port-power lists join here with the devices.
    return startDeviceManagerThread();
}

void stopDeviceManager() {
    // Unmanaging every device comes first here once devices are managed.
    stopDeviceManagerThread();
}

void removeConnectionSync(uint16_t connectionId, const char* reason) {
    // Only main calls this, at shutdown: from now on no connection is added.
    closeConnectionList();
    if (postConnectionRemoval(connectionId, reason) != 1) {
        // No DeviceManager thread: nothing else can run, remove it here.
        removeConnection(connectionId, reason);
    }
}

}  // namespace kestrun
