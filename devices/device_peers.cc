#include "devices/device_peers.h"

#include <atomic>

#include "core/wire_status.h"

namespace kestrun {

namespace {

NoDevicePeers gNoPeers;
std::atomic<DevicePeers*> gPeers{&gNoPeers};

}  // namespace

DevicePeers& devicePeers() {
    return *gPeers.load(std::memory_order_acquire);
}

void setDevicePeers(DevicePeers* peers) {
    gPeers.store(peers != nullptr ? peers : &gNoPeers, std::memory_order_release);
}

void startDeviceThreads(DevicePeers& peers, DeviceRecord& record) {
    peers.startDeviceWorkerThread(record);
    peers.startUrbReaperThread(record);
    peers.startCompletionDispatchThread(record);
}

}  // namespace kestrun
