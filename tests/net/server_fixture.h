// Runs the network server inside the test process: configuration, its own
// connection list, dispatch table, DeviceManager thread (removals reach it
// through the server's connection events and come back through the daemon's
// peers) and the plain TCP services on a loopback port, or the TLS services
// when the configuration names SSLCert.
#pragma once

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "core/command_line.h"
#include "core/platform.h"
#include "core/property_store.h"
#include "core/settings.h"
#include "devices/device_manager.h"
#include "devices/device_operations.h"
#include "devices/device_peers.h"
#include "devices/device_table.h"
#include "devices/hub_ports.h"
#include "devices/nicknames.h"
#include "devices/storage_release.h"
#include "devices/usbfs_ops.h"
#include "net/connection_list.h"
#include "net/detached_threads.h"
#include "net/dispatch.h"
#include "net/network_requests.h"
#include "net/service.h"
#include "server/connection_wiring.h"
#include "server/daemon_peers.h"
#include "tests/support/temp_dir.h"
#include "tests/testclient/kestrund_process.h"
#include "tests/testclient/test_client.h"
#include "transfer/transfer_engine.h"

namespace kestrun::testing {

inline int threadCount() {
    return countEntries("/proc/self/task");
}
inline int fdCount() {
    return countEntries("/proc/self/fd");
}

class InProcessServer {
  public:
    explicit InProcessServer(std::map<std::string, std::string> config) {
        dir_ = makeTempDir("kestrund-net-");
        config.emplace("TCPPort", "0");
        config.emplace("NetworkInterface", "127.0.0.1");
        if (config.count("SSLCert")) config.emplace("SSLPort", "0");
        {
            std::ofstream out(dir_ + "/config.ini");
            for (const auto& [k, v] : config) out << k << "=" << v << "\n";
        }
        propertyStore().clear();
        (void)propertyStore().loadFrom(dir_ + "/config.ini", false);
        ServerSettings& s = mutableServerSettings();
        s.serialNumber = "001122334455";
        s.pingTimeout = getIntProperty("PingTimeout", 9);
        // With SSLCert the TLS pair runs (SSLPort 0: a port the system chooses).
        s.sslCert = getStringProperty("SSLCert");
        s.sslCaFile = getStringProperty("SSLCAFile");
        s.sslCrlFile = getStringProperty("SSLCRLFile");

        networkRequests_.registerHandlers(dispatch_);
        (void)devices_.startDeviceManagerThread();
        services_ = makeServiceList(s.tls(), connections_);
        serviceInitAction(services_);
        ok_ = serviceOpenAction(services_, &port_) == 1;
        if (ok_) serviceStartAction(services_);
    }
    ~InProcessServer() { stop(); }

    void stop() {
        if (stopped_) return;
        stopped_ = true;
        connections_.removeAllConnections();
        if (ok_) serviceStopAction(services_, 1);
        devices_.stopBindUnbindProcessingThread();
        devices_.stopDeviceManagerThread();
        detached_.waitIdle(std::chrono::seconds(20));
        serviceDestroyAction(services_);
        services_.clear();
        mutableServerSettings().sslCert.reset();
        std::string cleanup = "rm -rf " + dir_;
        (void)system(cleanup.c_str());
    }

    bool ok() const { return ok_; }
    DeviceManager& devices() { return devices_; }
    uint16_t port() const { return static_cast<uint16_t>(port_); }
    size_t connections() { return connections_.count(); }
    ConnectionList& connectionList() { return connections_; }
    DispatchTable& dispatchTable() { return dispatch_; }
    Nicknames& nicknames() { return nicknames_; }
    TransferEngine& engine() { return engine_; }

  private:
    DetachedThreads detached_;
    DispatchTable dispatch_;
    // The manager keeps its reference to peers_, made further down.
    DeviceManager devices_{peers_, kernelUsbfsOps()};
    ServerConnectionEvents events_{devices_};
    ConnectionList connections_{events_, dispatch_, detached_};
    NetworkRequests networkRequests_{connections_, detached_.scripts()};
    StorageRelease storage_;
    // The daemon's engine, never started: these servers manage no device.
    TransferEngine engine_{&devices_.directory(), &devices_.operations(), TransferSettings{}};
    HubPorts hubPorts_{devices_.table(), devices_.usbfs()};
    DaemonPeers peers_{engine_, connections_, devices_, storage_, nicknames_, hubPorts_};
    Nicknames nicknames_{devices_.table(), peers_};
    std::string dir_;
    ServiceList services_;
    uint32_t port_ = 0;
    bool ok_ = false;
    bool stopped_ = false;
};

}  // namespace kestrun::testing
