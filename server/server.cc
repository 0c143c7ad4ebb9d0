#include "server/server.h"

#include "core/command_line.h"
#include "core/platform.h"
#include "core/settings.h"
#include "devices/device_peers.h"

namespace kestrun {

Server::Server() : advertisement_(daemonResponderFactory()) {
    setDevicePeers(&peers_);
    setConnectionEvents(&connectionEvents_);
}

Server::~Server() {
    setConnectionEvents(nullptr);
    setDevicePeers(nullptr);
    if (engine_) {
        transferRequests_.useTransferEngine(nullptr);
        deviceRequests_.useTransferEngine(nullptr);
        peers_.useTransferEngine(nullptr);
        engine_.reset();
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
    advertisement_.startAdvertisement(params);
}

void Server::stopAdvertisement() {
    advertisement_.stopAdvertisement();
}

}  // namespace kestrun
