// Stand-ins for the steps of subsystems not built yet; see slots.h.
#include "core/slots.h"

namespace kestrun {

// --- network server ---
void fillMessageHandlerTable() {}
void createConnectionList() {}
void destroyConnectionList() {}
void createServices(bool /*useTls*/) {}
void initServices() {}
int openServices(uint32_t* /*listenPort*/) { return 1; }
void releaseServices() {}
void startServices() {}
void stopServices() {}
void destroyServices() {}
size_t connectionCount() { return 0; }
bool firstConnectionId(uint16_t* /*id*/) { return false; }

// --- device manager ---
void createNicknameLock() {}
void destroyNicknameLock() {}
void loadDeviceNicknames() {}
void freeNicknameList() {}
void createBindUnbindQueue() {}
int startBindUnbindProcessingThread() { return 0; }
void stopBindUnbindProcessingThread() {}
int saveAndDisableDriversAutoprobe() { return 1; }
void restoreDriversAutoprobe() {}
int startDeviceManager() { return 0; }
void stopDeviceManager() {}
void removeConnectionSync(uint16_t /*connectionId*/, const char* /*reason*/) {}
void createHotplugLists() {}
int startHotplugMonitorThread() { return 0; }
void enumerateDevices() {}
int startHotplugProcessingThread() { return 0; }
void stopHotplugMonitorThread() {}
void releaseClaimedHubs() {}
void removeCreatedDeviceNodes() {}
void stopHotplugProcessingThread() {}

// --- transfer engine ---
void initUrbSizeLimits() {}
int startCancelPendingThread() { return 0; }
int startZeroCopyReaperThread() { return 0; }
void stopTransferThreads() {}

// --- advertisement ---
void startAdvertisement() {}
void stopAdvertisement() {}

}  // namespace kestrun
