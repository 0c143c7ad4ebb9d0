// The start-up and shutdown steps that main (main.cc) calls in subsystems
// other than the server core. Each group below belongs to one subsystem; its
// library defines these functions and the group's empty stand-ins in
// core/slots.cc go away.
//
// Contract for every group: all calls come from the main thread, in the order
// main.cc shows. A start that fails leaves nothing running; every stop and
// release is safe to call when its start failed or never ran. Thread starts
// return 0 or -errno (main logs the failure and picks the exit code).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrun {

// --- network server ---
void fillMessageHandlerTable();
void createConnectionList();
void destroyConnectionList();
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

// --- device manager ---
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
// Device, bindings and port-power lists, the work queue and deviceManagerThread.
[[nodiscard]] int startDeviceManager();
// Unmanages every device on the calling thread, then ends deviceManagerThread.
void stopDeviceManager();
// Returns once the DeviceManager thread has removed the connection.
void removeConnectionSync(uint16_t connectionId, const char* reason);
// The created-nodes list, the claimed-hubs list and the hot-plug queue.
void createHotplugLists();
[[nodiscard]] int startHotplugMonitorThread();
void enumerateDevices();
[[nodiscard]] int startHotplugProcessingThread();
void stopHotplugMonitorThread();
void releaseClaimedHubs();        // and destroy that list
void removeCreatedDeviceNodes();  // and destroy that list
void stopHotplugProcessingThread();

// --- transfer engine ---
void initUrbSizeLimits();                       // from the kernel release and usbfs_memory_mb
[[nodiscard]] int startCancelPendingThread();   // creates the cancel queue
[[nodiscard]] int startZeroCopyReaperThread();  // creates the zero-copy list
void stopTransferThreads();                     // both, whichever started

// --- advertisement (advertise/advertisement.cc) ---
void startAdvertisement();
void stopAdvertisement();

}  // namespace kestrun
