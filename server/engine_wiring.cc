// The transfer engine's start-up and shutdown steps (core/slots.h): the
// daemon's engine works on the device list and the hooked device operations.
#include <memory>

#include "core/log.h"
#include "core/settings.h"
#include "core/slots.h"
#include "devices/device_operations.h"
#include "transfer/transfer_engine.h"

namespace kestrun {

namespace {

UrbSizeLimits gLimits;
std::unique_ptr<TransferEngine> gEngine;

}  // namespace

void initUrbSizeLimits() {
    gLimits = loadUrbSizeLimits();
    raiseUsbfsMemoryLimit();
}

int startCancelPendingThread() {
    if (!gEngine) {
        TransferSettings settings;
        settings.limits = gLimits;
        settings.controlTimeoutSeconds = serverSettings().controlTimeout;
        gEngine = std::make_unique<TransferEngine>(&deviceListDirectory(),
                                                   &hookedDeviceOperations(), settings);
        setTransferEngine(gEngine.get());
    }
    return gEngine->startCancelPendingThread() == 1 ? 0 : -EAGAIN;
}

void stopTransferThreads() {
    if (!gEngine) return;
    // Every device is unmanaged by now; the engine stays set for the
    // answers of detached threads until they are done.
    gEngine->stopTransferThreads();
    gEngine->waitDetachedThreads();
}

}  // namespace kestrun
