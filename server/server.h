// The Server: the one place where kestrund is put together.
//
// It owns every part, built in its constructor in the order the members are
// declared and handed to each other by reference: the detached threads and
// the dispatch table, the device manager (with the device table) and the hub
// ports, the transfer engine, the connection list and the connection events
// it reports to the device side, the network services and the request
// handlers, the device manager's peers (DaemonPeers), the device nicknames,
// the advertisement, and what the device side keeps for the server's life
// (the claimed hubs and created nodes, the saved autoprobe value, the storage
// release, the rescans, the hot-plug sink). Nothing runs until the steps
// start it; the steps fill the message dispatch table.
// main builds one Server and calls its start-up and shutdown steps in the
// order main.cc shows.
//
// Contract for every step: all calls come from the main thread. A start that
// fails leaves nothing running; every stop and release is safe to call when
// its start failed or never ran. Thread starts return 0 or -errno (main logs
// the failure and picks the exit code).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "advertise/advertisement.h"
#include "devices/admission.h"
#include "devices/autoprobe.h"
#include "devices/device_manager.h"
#include "devices/hotplug.h"
#include "devices/hub_ports.h"
#include "devices/ignore.h"
#include "devices/nicknames.h"
#include "devices/storage_release.h"
#include "net/connection_list.h"
#include "net/detached_threads.h"
#include "net/dispatch.h"
#include "net/network_requests.h"
#include "net/service.h"
#include "server/connection_wiring.h"
#include "server/daemon_peers.h"
#include "server/device_handlers.h"
#include "server/device_requests.h"
#include "server/port_requests.h"
#include "server/transfer_requests.h"
#include "transfer/transfer_engine.h"
#include "transfer/urb_builder.h"

namespace kestrun {

class Server {
  public:
    // Builds every part; nothing runs yet.
    Server();
    // Every thread has been stopped by the shutdown steps; what a step left
    // (a test's server, a start-up that failed) is stopped here before any
    // part goes.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // --- network server (network_wiring.cc) ---
    void fillMessageHandlerTable();
    // What fillMessageHandlerTable filled (the connections' table).
    const DispatchTable& dispatchTable() const { return dispatch_; }
    void createConnectionList();
    void destroyConnectionList();
    // destroyConnectionList gave up on detached work that did not end: that
    // work may still reach any part, so the Server is left to the process
    // exit with it instead of being destroyed.
    bool detachedWorkGivenUp() const { return detached_ == nullptr; }
    // The service list, listener first, reverse connector second; TLS variants
    // when SSLCert is set.
    void createServices(bool useTls);
    void initServices();  // every service's init, in list order; results ignored
    // Every service's open, in list order, while all succeed; the listener
    // reports its port into *listenPort. 1 all open; 0 one failed (the caller
    // then calls releaseServices).
    [[nodiscard]] int openServices(uint32_t* listenPort);
    void releaseServices();
    void startServices();
    void stopServices();  // every service's stop, waiting for its thread
    void destroyServices();
    size_t connectionCount();
    // The id of the first connection in the list; false when the list is empty.
    bool firstConnectionId(uint16_t* id);
    // Returns once the connection has been removed (on the DeviceManager
    // thread while it runs); from the first call on no connection is added.
    void removeConnectionSync(uint16_t connectionId, const char* reason);

    // --- device manager (device_wiring.cc) ---
    void createNicknameLock();
    void destroyNicknameLock();
    void loadDeviceNicknames();  // creates the nickname list from DeviceNicknames
    void freeNicknameList();
    void createBindUnbindQueue();
    [[nodiscard]] int startBindUnbindProcessingThread();
    // NULL to the queue, join, free what is left, destroy the queue.
    void stopBindUnbindProcessingThread();
    // 1 done (or nothing to do), 0 failed (logged).
    [[nodiscard]] int saveAndDisableDriversAutoprobe();
    void restoreDriversAutoprobe();
    // Device, bindings and port-power lists, the port threads, the work queue
    // and deviceManagerThread.
    [[nodiscard]] int startDeviceManager();
    // Waits for the port threads, unmanages every device on the calling
    // thread, then ends deviceManagerThread and clears the port-power list.
    void stopDeviceManager();
    // The created-nodes list, the claimed-hubs list and the hot-plug queue.
    void createHotplugLists();
    [[nodiscard]] int startHotplugMonitorThread();
    void enumerateDevices();
    [[nodiscard]] int startHotplugProcessingThread();
    void stopHotplugMonitorThread();
    void releaseClaimedHubs();        // and destroy that list
    void removeCreatedDeviceNodes();  // and destroy that list
    void stopHotplugProcessingThread();

    // --- transfer engine (engine_wiring.cc) ---
    void initUrbSizeLimits();                       // from the kernel release and usbfs_memory_mb
    [[nodiscard]] int startCancelPendingThread();   // the engine's settings, its cancel thread
    [[nodiscard]] int startZeroCopyReaperThread();  // the engine's zero-copy reaper
    void stopTransferThreads();                     // both, whichever started

    // --- advertisement (server.cc) ---
    // From ServerSettings, the command line and PlatformInfo.
    void startAdvertisement();
    void stopAdvertisement();

  private:
    // The detached work of the connections and requests (watchdogs, client
    // scripts, synchronous controls). Its jobs reach the parts below (the
    // connections, the requests), so the destructor ends it before they go;
    // it is built first because they take it, and held by pointer because a
    // shutdown may give up on a thread that does not end, and then leaves the
    // group, and the Server, to the process exit.
    std::unique_ptr<DetachedThreads> detached_ = std::make_unique<DetachedThreads>();
    // Filled by fillMessageHandlerTable; the connections read it.
    DispatchTable dispatch_;
    // Before everything below that reaches them, so that it goes first: the
    // connection events report to the device manager, the list to the events.
    // The manager only keeps its reference to peers_, made further down.
    DeviceManager devices_;
    // The port-power places and the port threads, whose jobs answer through
    // the port requests below: the destructor stops them first.
    HubPorts hubPorts_;
    UrbSizeLimits limits_;
    // Built with the server; its settings, known only late in start-up, are
    // given to it before its first thread starts (startCancelPendingThread).
    // Before the connections: a record still listed at the end releases its
    // mapped replies into it. Its threads reach the request handlers below
    // and are stopped by the destructor first.
    TransferEngine engine_;
    ServerConnectionEvents connectionEvents_;
    ConnectionList connections_;
    NetworkRequests networkRequests_;  // hello, pong, rename and the rest, on connections_
    ServiceList services_;
    // The handlers of the transfer, device-operation and port requests,
    // which the dispatch table's entries run on; the first two on engine_.
    TransferRequests transferRequests_;
    DeviceRequests deviceRequests_;
    PortRequests portRequests_;
    StorageRelease storageRelease_;  // before peers_, which capture through it
    DaemonPeers peers_;              // reaches nicknames_ only once devices are managed
    Nicknames nicknames_;            // changed through the device table and peers_
    Advertisement advertisement_;
    SavedAutoprobe autoprobe_;
    AdmissionLists admission_;
    Rescans rescans_;  // enumerates into admission_
    DeviceInfoRequests deviceInfoRequests_;
    std::unique_ptr<HotplugSink> hotplugSink_;
    std::unique_ptr<HotplugMonitor> hotplug_;
};

}  // namespace kestrun
