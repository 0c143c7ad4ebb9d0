// Stand-ins for the steps of subsystems not built yet; see slots.h.
#include "core/slots.h"

namespace kestrun {

// --- device manager ---
void createBindUnbindQueue() {}
int startBindUnbindProcessingThread() { return 0; }
void stopBindUnbindProcessingThread() {}
int saveAndDisableDriversAutoprobe() { return 1; }
void restoreDriversAutoprobe() {}
int startHotplugMonitorThread() { return 0; }
int startHotplugProcessingThread() { return 0; }
void stopHotplugMonitorThread() {}
void stopHotplugProcessingThread() {}

// --- transfer engine ---
void initUrbSizeLimits() {}
int startCancelPendingThread() { return 0; }
int startZeroCopyReaperThread() { return 0; }
void stopTransferThreads() {}

}  // namespace kestrun
