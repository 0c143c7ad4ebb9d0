// The network server's start-up and shutdown steps: the dispatch table, the
// connection list and the services.
#include <chrono>

#include "core/log.h"
#include "devices/device_manager.h"
#include "net/connection_list.h"
#include "net/detached_threads.h"
#include "net/dispatch.h"
#include "server/device_handlers.h"
#include "server/device_requests.h"
#include "server/port_requests.h"
#include "server/server.h"
#include "server/transfer_requests.h"

namespace kestrun {

namespace {

// Scripts the server started may still run; they are waited for this long,
// then ended, and their threads get the second wait to finish.
constexpr std::chrono::seconds kDetachedWait{4};
constexpr std::chrono::seconds kEndedScriptsWait{2};

}  // namespace

void Server::fillMessageHandlerTable() {
    networkRequests_.registerHandlers(dispatch_);
    registerDeviceHandlers(dispatch_, devices_, deviceInfoRequests_, nicknames_);
    portRequests_.registerHandlers(dispatch_);
    transferRequests_.registerHandlers(dispatch_);
    deviceRequests_.registerHandlers(dispatch_);
}

void Server::createConnectionList() {
    // The list itself is built with the Server; its detached work starts here.
    detached_->reopenPools();
    connections_.logQueueBounds();
}

void Server::destroyConnectionList() {
    if (!detached_) return;
    // A stopping server makes no more renames: however many a client piled
    // up, the scripts that run end now and those that wait never start.
    networkRequests_.endRenameScripts();
    // Watchdogs end within a second of their connection's removal; they and
    // the script threads must not outlive the lists they read.
    if (detached_->waitIdle(kDetachedWait)) return;
    detached_->closePools();
    if (int n = endServerScripts(); n > 0)
        logWarning("Warning, ended %d client scripts at exit", n);
    if (!detached_->waitIdle(kEndedScriptsWait)) {
        logWarning("Warning, %d client script threads still running at exit", detached_->count());
        // Those threads still use the group: it is left to the process exit
        // rather than waited for without end.
        (void)detached_.release();
    }
}

void Server::createServices(bool useTls) {
    services_ = makeServiceList(useTls, connections_);
}

void Server::initServices() {
    serviceInitAction(services_);
}

int Server::openServices(uint32_t* listenPort) {
    return serviceOpenAction(services_, listenPort);
}

void Server::releaseServices() {
    serviceReleaseAction(services_);
}

void Server::startServices() {
    serviceStartAction(services_);
}

void Server::stopServices() {
    connections_.closeConnectionList();
    serviceStopAction(services_, 1);
    // A client accepted while the connections were being removed.
    connections_.removeAllConnections();
}

void Server::destroyServices() {
    serviceDestroyAction(services_);
    services_.clear();
}

size_t Server::connectionCount() {
    return connections_.count();
}

bool Server::firstConnectionId(uint16_t* id) {
    return connections_.firstConnectionId(id);
}

void Server::removeConnectionSync(uint16_t connectionId, const char* reason) {
    // Only main calls this, at shutdown: from now on no connection is added.
    connections_.closeConnectionList();
    if (devices_.postConnectionRemoval(connectionId, reason) != 1) {
        // No DeviceManager thread: nothing else can run, remove it here.
        connections_.removeConnection(connectionId, reason);
    }
}

}  // namespace kestrun
