// The engine's process-wide parts: handing requests to devices, the cancel
// thread, starting and stopping per-device threads, in-flight bookkeeping.
#include "transfer/transfer_engine.h"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/log.h"

namespace kestrun {
namespace {

void nameThread(std::thread& t, const char* format, uint32_t address) {
    char name[16];
    snprintf(name, sizeof name, format, address);
    pthread_setname_np(t.native_handle(), name);
}

}  // namespace

TransferEngine::TransferEngine(DeviceDirectory* devices, DeviceOperations* operations,
                               TransferSettings settings)
    : devices_(devices), operations_(operations), settings_(settings) {}

TransferEngine::~TransferEngine() {
    stopTransferThreads();
    waitDetachedThreads();
}

void TransferEngine::queueDeviceRequest(DeviceRequest* request) {
    uint8_t* queuedFlag = request->queuedFlag;
    bool queued = false;
    devices_->withTransferState(request->deviceAddress, [&](DeviceTransferState& device) {
        queued = device.requestQueue.push(request);
    });
    if (queued) {
        if (queuedFlag != nullptr) *queuedFlag = 1;
        return;
    }
    {
        MutexLock l(&detachedMu_);
        ++detachedThreads_;
    }
    std::thread(&TransferEngine::failDeviceRequestThread, this, request).detach();
}

void TransferEngine::failDeviceRequestThread(DeviceRequest* request) {
    switch (request->op) {
        case OP_BULK_INT_TRANSFER:
        case OP_ISO_TRANSFER:
        case OP_CONTROL_TRANSFER: {
            TransferCallback cb = request->op == OP_BULK_INT_TRANSFER ? request->bulkCallback
                                  : request->op == OP_ISO_TRANSFER    ? request->isoCallback
                                                                      : request->controlCallback;
            if (cb != nullptr) cb(request->context, -19, 0, 0, 0, request->connectionId);
            break;
        }
        case OP_ALLOC_STREAMS:
        case OP_FREE_STREAMS:
            // The builder keeps streamEndpoints of a request that was not queued.
            if (request->streamsCallback != nullptr) {
                request->streamsCallback(request->context, -19, request->connectionId);
            }
            break;
        default:
            if (request->simpleCallback != nullptr) request->simpleCallback(-19, request->context);
            break;
    }
    delete request;
    MutexLock l(&detachedMu_);
    if (--detachedThreads_ == 0) detachedDone_.signalAll();
}

void TransferEngine::waitDetachedThreads() {
    MutexLock l(&detachedMu_);
    while (detachedThreads_ > 0) detachedDone_.wait();
}

int TransferEngine::startCancelPendingThread() {
    if (cancelRunning_.load()) return 1;
    cancelThread_ = std::thread(&TransferEngine::cancelPendingThread, this);
    cancelRunning_.store(true);
    return 1;
}

void TransferEngine::cancelPendingThread() {
    for (;;) {
        CompletionItem* item = cancelQueue_.queuePop();
        if (item == nullptr) return;
        item->status.store(-19);
        item->actualLength = 0;
        deliverCompletion(item);
    }
}

void TransferEngine::cancelCompletion(CompletionItem* item) {
    if (cancelRunning_.load()) {
        cancelQueue_.queuePush(item);
        return;
    }
    // No cancel thread (not started, or already stopped): answer here, the
    // caller holds no lock.
    item->status.store(-19);
    item->actualLength = 0;
    deliverCompletion(item);
}

void TransferEngine::stopTransferThreads() {
    if (cancelThread_.joinable()) {
        cancelQueue_.queuePush(nullptr);
        cancelThread_.join();
        cancelRunning_.store(false);
        // Shutdown: whatever is left goes without a reply.
        cancelQueue_.queueClearFree();
    }
}

int TransferEngine::startDeviceWorker(DeviceTransferState& device) {
    device.workerThread = std::thread(&TransferEngine::deviceWorkerThread, this, &device);
    nameThread(device.workerThread, "op%u", device.deviceAddress);
    return 1;
}

int TransferEngine::startUrbReaper(DeviceTransferState& device) {
    device.reaperStop.store(false);
    device.reaperThread = std::thread(&TransferEngine::urbReaperThread, this, &device);
    nameThread(device.reaperThread, "rt%u", device.deviceAddress);
    return 1;
}

int TransferEngine::startCompletionDispatcher(DeviceTransferState& device) {
    device.completionThread = std::thread(&TransferEngine::completionDispatchThread, this, &device);
    return 1;
}

void TransferEngine::stopUrbReaper(DeviceTransferState& device) {
    device.reaperStop.store(true);
    if (device.reaperThread.joinable()) device.reaperThread.join();
}

void TransferEngine::stopCompletionDispatcher(DeviceTransferState& device) {
    device.completionQueue.close();
    if (device.completionThread.joinable()) device.completionThread.join();
}

void TransferEngine::stopDeviceWorker(DeviceTransferState& device) {
    device.requestQueue.close();
    if (device.workerThread.joinable()) device.workerThread.join();
}

size_t TransferEngine::releaseDeviceTransfers(DeviceTransferState& device) {
    return device.releaseLeftovers();
}

size_t TransferEngine::countInflightUrbs(DeviceTransferState& device) {
    return device.inflightUrbs.queueCount();
}

size_t TransferEngine::countInflightUrbs(DeviceTransferState& device, uint32_t endpoint) {
    size_t n = 0;
    device.inflightUrbs.queueForEach(
        [&](UrbContext* ctx) { return ctx->urb->endpoint == (endpoint & 0xff); },
        [&](UrbContext*) { ++n; });
    return n;
}

void TransferEngine::logDiscardUrbError(DeviceTransferState& device, usbdevfs_urb* urb,
                                        const char* reason, int error) {
    if (error == -ENODEV) return;
    logWarning("Error %d discarding urb %p for device %s, %s (%s)", -error, static_cast<void*>(urb),
               device.sysfsPath.c_str(), reason, strerror(-error));
}

namespace {

// The URBs to discard are copied out under the list's lock and discarded
// without it: a discard is an ioctl.
template <typename Match>
void discardMatching(TransferEngine& engine, DeviceTransferState& device, Match&& match,
                     const char* reason) {
    std::vector<usbdevfs_urb*> snapshot;
    device.inflightUrbs.queueForEach(match, [&](UrbContext* ctx) { snapshot.push_back(ctx->urb); });
    for (usbdevfs_urb* urb : snapshot) {
        UsbfsHandle::Ref ref = device.handle.acquire();
        if (!ref) return;
        int r = ref->discardUrb(urb);
        if (r < 0) engine.logDiscardUrbError(device, urb, reason, r);
    }
}

}  // namespace

int32_t TransferEngine::abortEndpoint(DeviceTransferState& device, uint32_t endpoint) {
    discardMatching(
        *this, device, [&](UrbContext* ctx) { return ctx->urb->endpoint == endpoint; },
        "abort endpoint");
    return 0;
}

void TransferEngine::discardInflightUrbs(DeviceTransferState& device, const char* reason) {
    discardMatching(
        *this, device, [](UrbContext*) { return true; }, reason);
}

}  // namespace kestrun
