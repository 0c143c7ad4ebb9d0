// The transfer engine's start-up and shutdown steps. The engine itself is
// built with the server (server.cc), on the device list and the hooked
// device operations.
#include "core/settings.h"
#include "server/server.h"

namespace kestrun {

void Server::initUrbSizeLimits() {
    limits_ = loadUrbSizeLimits();
    const long mb = raiseUsbfsMemoryLimit();
    // Unknown: no share is enforced, the kernel's own refusals stand.
    limits_.usbfsMemoryBytes = mb > 0 ? static_cast<uint64_t>(mb) << 20 : 0;
}

int Server::startCancelPendingThread() {
    // The settings are complete only now; no engine thread runs yet.
    TransferSettings settings;
    settings.limits = limits_;
    settings.controlTimeoutSeconds = serverSettings().controlTimeout;
    settings.zeroCopy.enableBulkInt = serverSettings().enableBulkIntZeroCopy;
    settings.zeroCopy.enableIso = serverSettings().enableIsoZeroCopy;
    settings.zeroCopy.minBulkInt = serverSettings().minBulkIntZeroCopySize;
    settings.zeroCopy.minIso = serverSettings().minIsoZeroCopySize;
    engine_.configure(settings);
    return engine_.startCancelPendingThread();
}

// The engine's list of mapped transfer buffers lives with the engine; its
// reaper starts here.
int Server::startZeroCopyReaperThread() {
    return engine_.startZeroCopyReaperThread();
}

void Server::stopTransferThreads() {
    // Every device is unmanaged by now.
    engine_.stopTransferThreads();
}

}  // namespace kestrun
