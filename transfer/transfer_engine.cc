// The engine's process-wide parts: handing requests to devices, the cancel
// thread, starting and stopping per-device threads, in-flight bookkeeping.
#include "transfer/transfer_engine.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/log.h"
#include "core/wire_status.h"

namespace kestrun {
namespace {

// 1 started; 0 (logged) when the system refused the thread.
int startDeviceThread(Thread& thread, const char* what, const char* nameFormat, uint32_t address,
                      std::function<void()> body) {
    char name[16] = "";
    if (nameFormat != nullptr) snprintf(name, sizeof name, nameFormat, address);
    int r = thread.start(name, std::move(body));
    if (r == 0) return 1;
    logError("Failed to create %s due to error %d (%s)", what, -r, strerror(-r));
    return 0;
}

}  // namespace

TransferEngine::TransferEngine(DeviceDirectory* devices, DeviceOperations* operations,
                               const TransferSettings& settings)
    : devices_(devices),
      operations_(operations),
      settings_(settings),
      zeroCopy_(devices, settings.zeroCopy, settings.zeroCopyUnmap) {
    usbfsMemory_.setLimit(settings.limits.usbfsMemoryBytes);
}

void TransferEngine::configure(const TransferSettings& settings) {
    settings_ = settings;
    usbfsMemory_.setLimit(settings.limits.usbfsMemoryBytes);
    zeroCopy_.configure(settings.zeroCopy, settings.zeroCopyUnmap);
}

TransferEngine::~TransferEngine() {
    stopTransferThreads();
}

bool TransferEngine::queueOn(DeviceTransferState& device, uint16_t holder, DeviceRequest* request,
                             DeviceTransferState** inlineDevice) {
    if (holder != 0 && device.holderConnectionId.load(std::memory_order_relaxed) != holder) {
        return false;
    }
    request->holder = holder;
    if (submitsOnly(*request) && device.requestQueue.beginInline()) {
        // Valid past the list's lock: the stop of the worker waits for the run.
        *inlineDevice = &device;
        return true;
    }
    return device.requestQueue.push(request);
}

void TransferEngine::queued(DeviceTransferState* inlineDevice, DeviceRequest* request,
                            UsbfsHandle::Ref held) {
    // An idle device: submitted here, without waking the worker.
    if (inlineDevice != nullptr) runInline(*inlineDevice, request, std::move(held));
}

TransferEngine::HeldDevice TransferEngine::holdDevice(uint32_t deviceAddress, uint16_t holder) {
    HeldDevice held;
    if (holder == 0) return held;
    devices_->withTransferState(deviceAddress, [&](DeviceTransferState& device) {
        if (device.holderConnectionId.load(std::memory_order_relaxed) != holder) return;
        held.ref_ = device.handle.acquire();
        if (!held.ref_) return;
        held.device_ = &device;
        held.holder_ = holder;
    });
    return held;
}

void TransferEngine::queueDeviceRequest(HeldDevice device, DeviceRequest* request) {
    DeviceTransferState* inlineDevice = nullptr;
    // The reference pins the state; an inline run submits under it, a
    // queued request lets it go at once.
    if (device && queueOn(*device.device_, device.holder_, request, &inlineDevice)) {
        if (inlineDevice == nullptr) device.ref_.reset();
        queued(inlineDevice, request, std::move(device.ref_));
        return;
    }
    device.ref_.reset();
    failDeviceRequest(request);
}

void TransferEngine::queueDeviceRequest(uint32_t deviceAddress, uint16_t holder,
                                        DeviceRequest* request) {
    // One captured pointer: the std::function keeps it without allocating.
    struct {
        DeviceRequest* request;
        uint16_t holder;
        bool queued = false;
        DeviceTransferState* inlineDevice = nullptr;
    } h{request, holder};
    devices_->withTransferState(deviceAddress, [hp = &h](DeviceTransferState& device) {
        hp->queued = queueOn(device, hp->holder, hp->request, &hp->inlineDevice);
    });
    if (h.queued) {
        queued(h.inlineDevice, request);
        return;
    }
    // Outside the device list's lock; the completion sends the reply.
    failDeviceRequest(request);
}

uint64_t TransferEngine::openingHeldBy(uint32_t deviceAddress, uint16_t holder) {
    uint64_t opening = 0;
    devices_->withTransferState(deviceAddress, [&](DeviceTransferState& device) {
        if (holder != 0 && device.holderConnectionId.load(std::memory_order_relaxed) != holder) {
            return;
        }
        opening = device.handle.opening();
    });
    return opening;
}

UsbfsHandle::Ref TransferEngine::acquireHandle(uint32_t deviceAddress, uint16_t holder,
                                               uint64_t opening) {
    UsbfsHandle::Ref ref;
    devices_->withTransferState(deviceAddress, [&](DeviceTransferState& device) {
        if (holder != 0 && device.holderConnectionId.load(std::memory_order_relaxed) != holder) {
            return;
        }
        ref = device.handle.acquire(opening);
    });
    return ref;
}

void TransferEngine::failDeviceRequest(DeviceRequest* request) {
    request->completion.requestDone({kStatusNoDevice, 0, 0, 0});
    delete request;
}

int TransferEngine::startCancelPendingThread() {
    if (cancelRunning_.load()) return 0;
    // Unnamed: it keeps the name of the thread that starts it.
    int r = cancelThread_.start(nullptr, [this] { cancelPendingThread(); });
    if (r != 0) return r;
    cancelRunning_.store(true);
    return 0;
}

void TransferEngine::cancelPendingThread() {
    for (;;) {
        CompletionItem* item = cancelQueue_.queuePop();
        if (item == nullptr) return;
        item->status.store(kStatusNoDevice);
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
    item->status.store(kStatusNoDevice);
    item->actualLength = 0;
    deliverCompletion(item);
}

int TransferEngine::startZeroCopyReaperThread() {
    return zeroCopy_.startReaper();
}

void TransferEngine::stopTransferThreads() {
    zeroCopy_.stopReaper();
    if (cancelThread_.joinable()) {
        cancelQueue_.queuePush(nullptr);
        cancelThread_.join();
        cancelRunning_.store(false);
        // Shutdown: whatever is left goes without a reply.
        cancelQueue_.queueClearWith(freeTransfer);
    }
}

int TransferEngine::startDeviceWorker(DeviceTransferState& device) {
    if (startDeviceThread(device.workerThread, "deviceWorkerThread", "op%u", device.deviceAddress,
                          [this, d = &device] { deviceWorkerThread(d); })) {
        device.requestQueue.workerStarted();
        return 1;
    }
    // Refused from now on; what came in before is answered at the stop.
    device.requestQueue.close();
    return 0;
}

int TransferEngine::startUrbReaper(DeviceTransferState& device) {
    // A reaper that ended on its own (device unplugged) is joined first.
    if (device.reaperThread.joinable()) stopUrbReaper(device);
    device.reaperStop.store(false);
    device.reaperRunning.store(true);
    if (startDeviceThread(device.reaperThread, "urbReaperThread", "rt%u", device.deviceAddress,
                          [this, d = &device] { urbReaperThread(d); })) {
        return 1;
    }
    device.reaperRunning.store(false);
    return 0;
}

int TransferEngine::startCompletionDispatcher(DeviceTransferState& device) {
    // Unnamed, as it always was: it keeps the name of the thread that starts it.
    if (startDeviceThread(device.completionThread, "completionDispatchThread", nullptr,
                          device.deviceAddress,
                          [this, d = &device] { completionDispatchThread(d); })) {
        return 1;
    }
    // Items go to the cancel path, as for a device being unmanaged.
    device.completionQueue.close();
    return 0;
}

void TransferEngine::stopUrbReaper(DeviceTransferState& device) {
    device.reaperRunning.store(false);
    device.reaperStop.store(true);
    // Ends its poll now rather than at the poll's time-out.
    (void)device.handle.call([](Usbfs& u) {
        u.wakePoll();
        return 0;
    });
    device.reaperThread.join();
}

void TransferEngine::stopCompletionDispatcher(DeviceTransferState& device) {
    device.completionQueue.close();
    if (device.completionThread.joinable()) device.completionThread.join();
}

void TransferEngine::stopDeviceWorker(DeviceTransferState& device) {
    device.requestQueue.close();
    if (device.workerThread.joinable()) {
        device.workerThread.join();
        device.requestQueue.waitInlineDone();
        return;
    }
    // The worker never ran: nobody else will answer these.
    DeviceRequest* request = nullptr;
    while (device.requestQueue.tryPop(&request)) {
        if (request != nullptr) failDeviceRequest(request);
    }
}

size_t TransferEngine::releaseDeviceTransfers(DeviceTransferState& device) {
    size_t left = device.releaseLeftovers();
    // After the transfers: the URBs that pointed into these buffers are gone.
    zeroCopy_.releaseDevice(device);
    return left;
}

size_t TransferEngine::releaseHandedBackTransfers(DeviceTransferState& device) {
    size_t left = device.releaseDeadUrbs();
    // Every mapping listed now was made under a call reference on the closed
    // handle; the reopened one maps its own. Those still in use stay mapped
    // until their owners let go.
    zeroCopy_.releaseDevice(device);
    return left;
}

size_t TransferEngine::countInflightUrbs(DeviceTransferState& device) {
    return device.inflightUrbs.count();
}

size_t TransferEngine::countInflightUrbs(DeviceTransferState& device, uint32_t endpoint) {
    return device.countInflightUrbs(endpoint);
}

void TransferEngine::logDiscardUrbError(DeviceTransferState& device, usbdevfs_urb* urb,
                                        const char* reason, int error) {
    device.logDiscardUrbError(urb, reason, error);
}

int32_t TransferEngine::abortEndpoint(DeviceTransferState& device, uint32_t endpoint) {
    // A word above 255 matches no endpoint byte (and is not kAllEndpoints:
    // the client's word is 32 bits, so 0xffffffff must abort nothing too).
    if (endpoint > 0xff) return 0;
    device.discardUrbs(endpoint, "abort endpoint");
    return 0;
}

void TransferEngine::discardInflightUrbs(DeviceTransferState& device, const char* reason) {
    device.discardUrbs(DeviceTransferState::kAllEndpoints, reason);
}

}  // namespace kestrun
