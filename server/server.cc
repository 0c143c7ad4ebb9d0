#include "server/server.h"

#include "core/command_line.h"
#include "core/platform.h"
#include "core/settings.h"
#include "devices/device_operations.h"
#include "devices/device_peers.h"
#include "devices/device_table.h"
#include "devices/discovery.h"
#include "devices/ignore.h"
#include "devices/usbfs_ops.h"

namespace kestrun {

Server::Server()
    : devices_(peers_, kernelUsbfsOps(), ignoreDevice),
      hubPorts_(devices_.table(), devices_.usbfs()),
      engine_(&devices_.directory(), &devices_.operations(), TransferSettings{}),
      connectionEvents_(devices_),
      connections_(connectionEvents_, dispatch_, *detached_),
      networkRequests_(connections_, detached_->scripts()),
      transferRequests_(engine_, &connections_, detached_->controlTransfers(), hubPorts_),
      deviceRequests_(engine_, &connections_),
      portRequests_(hubPorts_, &connections_),
      peers_(engine_, connections_, devices_, storageRelease_, nicknames_, hubPorts_),
      nicknames_(devices_.table(), peers_),
      advertisement_(daemonResponderFactory()),
      rescans_([this] { kestrun::enumerateDevices(devices_, admission_); }),
      deviceInfoRequests_(devices_, rescans_),
      hotplugSink_(makeDeviceHotplugSink(admission_, devices_)) {}

Server::~Server() {
    // The owners of threads are stopped before the parts their work reaches
    // go; each stop is a no-op for what the shutdown steps stopped already.
    hubPorts_.stopPortThreads();
    hubPorts_.waitPortThreadsIdle();
    engine_.stopTransferThreads();
    // Records still listed start detached work as they go (their handlers,
    // their disconnect scripts), so they go before the group is ended.
    connections_.removeAllConnections();
    if (detached_) {
        detached_->closePools();
        detached_.reset();  // waits for what still runs
    }
}

void Server::startAdvertisement() {
    const ServerSettings& settings = serverSettings();
    AdvertisementParams params;
    params.serialNumber = settings.serialNumber;
    params.tls = settings.tls();
    params.listenPort = settings.listenPort;
    params.preferIpv6 = commandLineOptions().preferIpv6;
    params.hasAvahiServicesDir = platformInfo().hasAvahiServicesDir != 0;
    params.useAvahi = settings.useAvahi;
    advertisement_.startAdvertisement(params);
}

void Server::stopAdvertisement() {
    advertisement_.stopAdvertisement();
}

}  // namespace kestrun
