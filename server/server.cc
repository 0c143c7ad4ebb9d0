// Stand-ins for the steps of subsystems not built yet; see slots.h.
#include "core/slots.h"

namespace kestrun {

// --- device manager ---
int saveAndDisableDriversAutoprobe() {
    return 1;
}
void restoreDriversAutoprobe() {}
int startHotplugMonitorThread() {
    return 0;
}
int startHotplugProcessingThread() {
    return 0;
}
void stopHotplugMonitorThread() {}
void stopHotplugProcessingThread() {}

// --- transfer engine ---
int startZeroCopyReaperThread() {
    return 0;
}

}  // namespace kestrun
