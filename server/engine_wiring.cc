// The transfer engine's start-up and shutdown steps: the daemon's engine
// works on the device list and the hooked device operations.
#include <cerrno>

#include "core/settings.h"
#include "devices/device_operations.h"
#include "server/server.h"

namespace kestrun {

void Server::initUrbSizeLimits() {
    limits_ = loadUrbSizeLimits();
    raiseUsbfsMemoryLimit();
}

int Server::startCancelPendingThread() {
    if (!engine_) {
        TransferSettings settings;
        settings.limits = limits_;
        settings.controlTimeoutSeconds = serverSettings().controlTimeout;
        settings.zeroCopy.enableBulkInt = serverSettings().enableBulkIntZeroCopy;
        settings.zeroCopy.enableIso = serverSettings().enableIsoZeroCopy;
        settings.zeroCopy.minBulkInt = serverSettings().minBulkIntZeroCopySize;
        settings.zeroCopy.minIso = serverSettings().minIsoZeroCopySize;
        engine_ = std::make_unique<TransferEngine>(&devices_.directory(), &devices_.operations(),
                                                   settings);
        transferRequests_.useTransferEngine(engine_.get());
        deviceRequests_.useTransferEngine(engine_.get());
        peers_.useTransferEngine(engine_.get());
    }
    return engine_->startCancelPendingThread();
}

// The engine's list of mapped transfer buffers lives from the cancel
// thread's step on; its reaper starts here.
int Server::startZeroCopyReaperThread() {
    if (!engine_) return -EAGAIN;
    return engine_->startZeroCopyReaperThread();
}

void Server::stopTransferThreads() {
    if (!engine_) return;
    // Every device is unmanaged by now.
    engine_->stopTransferThreads();
}

}  // namespace kestrun
