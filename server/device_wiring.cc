// The device manager's start-up and shutdown steps.
#include <chrono>

#include "devices/admission.h"
#include "devices/device_manager.h"
#include "devices/discovery.h"
#include "devices/nicknames.h"
#include "devices/sysfs.h"
#include "server/server.h"

namespace kestrun {

namespace {

// Changes still waiting after this are dropped; their hooks are ended.
constexpr std::chrono::seconds kNicknameWait{4};

}  // namespace

// The nickname-change lock and the lists are static objects: nothing to make.
void Server::createNicknameLock() {
    reopenNicknameChanges();
}
void Server::destroyNicknameLock() {}
void Server::createHotplugLists() {}

void Server::loadDeviceNicknames() {
    kestrun::loadDeviceNicknames();
}

void Server::freeNicknameList() {
    stopNicknameChanges(kNicknameWait);
    nicknameList().queueClearFree();
}

void Server::createBindUnbindQueue() {
    kestrun::createBindUnbindQueue();
}

int Server::startBindUnbindProcessingThread() {
    return kestrun::startBindUnbindProcessingThread();
}

void Server::stopBindUnbindProcessingThread() {
    kestrun::stopBindUnbindProcessingThread();
}

// Saving and disabling drivers_autoprobe goes here: today a start-up that
// asks for it succeeds without touching the kernel's setting.
int Server::saveAndDisableDriversAutoprobe() {
    return 1;
}

// Restoring the saved drivers_autoprobe goes here (nothing was saved).
void Server::restoreDriversAutoprobe() {}

int Server::startDeviceManager() {
    return kestrun::startDeviceManager();
}

void Server::stopDeviceManager() {
    kestrun::stopDeviceManager();
}

// The hot-plug monitor thread (netlink uevents) goes here; not started yet.
int Server::startHotplugMonitorThread() {
    return 0;
}

void Server::enumerateDevices() {
    kestrun::enumerateDevices();
}

// The hot-plug processing thread (the queue of uevents) goes here; not started yet.
int Server::startHotplugProcessingThread() {
    return 0;
}

// Stops the hot-plug monitor thread once there is one.
void Server::stopHotplugMonitorThread() {}

void Server::releaseClaimedHubs() {
    claimedHubList().queueClearWith(releaseClaimedHub);
}

void Server::removeCreatedDeviceNodes() {
    createdNodeList().queueClearWith(removeCreatedDeviceNode);
}

// Stops the hot-plug processing thread once there is one.
void Server::stopHotplugProcessingThread() {}

}  // namespace kestrun
