// The network server's start-up and shutdown steps, as main calls them
// (core/slots.h): the dispatch table, the connection list and the services.
#include <chrono>

#include "core/log.h"
#include "core/slots.h"
#include "devices/device_handlers.h"
#include "net/connection.h"
#include "net/detached_threads.h"
#include "net/dispatch.h"
#include "net/service.h"
#include "transfer/transfer_requests.h"

namespace kestrun {

namespace {

ServiceList gServices;

// Scripts the server started may still run; they are not waited for longer.
constexpr std::chrono::seconds kDetachedWait{10};

}  // namespace

void fillMessageHandlerTable() {
    registerNetworkHandlers(dispatchTable());
    registerDeviceHandlers(dispatchTable());
    registerTransferHandlers(dispatchTable());
}

void createConnectionList() {
    reopenConnectionList();
}

void destroyConnectionList() {
    // Watchdogs end within a second of their connection's removal; they and
    // the script threads must not outlive the lists they read.
    if (!waitDetachedThreads(kDetachedWait)) {
        logWarning("Warning, %d client script threads still running at exit",
                   detachedThreadCount());
    }
}

void createServices(bool useTls) {
    gServices = makeServiceList(useTls);
    if (gServices.empty()) logError("Error, no TLS services are built into this server");
}

void initServices() {
    serviceInitAction(gServices);
}

int openServices(uint32_t* listenPort) {
    return serviceOpenAction(gServices, listenPort);
}

void releaseServices() {
    serviceReleaseAction(gServices);
}

void startServices() {
    serviceStartAction(gServices);
}

void stopServices() {
    closeConnectionList();
    serviceStopAction(gServices, 1);
    // A client accepted while the connections were being removed.
    removeAllConnections();
}

void destroyServices() {
    serviceDestroyAction(gServices);
    gServices.clear();
}

size_t connectionCount() {
    return connectionList().queueCount();
}

bool firstConnectionId(uint16_t* id) {
    bool found = false;
    connectionList().queueForEach([](Connection*) { return true; },
                                  [&](Connection* c) {
                                      *id = c->id;
                                      found = true;
                                  },
                                  true);
    return found;
}

}  // namespace kestrun
