/*
 * Starts a device's worker, reaper and completion dispatch threads through the peers, in that
 * order.
 */
#include "devices/device_peers.h"

namespace kestrun {

void startDeviceThreads(DevicePeers& peers, DeviceRecord& record) {
    peers.startDeviceWorkerThread(record);
    peers.startUrbReaperThread(record);
    peers.startCompletionDispatchThread(record);
}

}  // namespace kestrun
