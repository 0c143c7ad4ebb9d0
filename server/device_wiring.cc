// The device manager's start-up and shutdown steps.
#include <chrono>

#include "core/settings.h"
#include "devices/admission.h"
#include "devices/autoprobe.h"
#include "devices/device_manager.h"
#include "devices/discovery.h"
#include "devices/hotplug.h"
#include "devices/ignore.h"
#include "devices/nicknames.h"
#include "devices/sysfs.h"
#include "devices/uevent_source.h"
#include "server/server.h"

namespace kestrun {

namespace {

// Changes still waiting after this are dropped; their hooks are ended.
constexpr std::chrono::seconds kNicknameWait{4};

}  // namespace

// The nickname-change lock is a member of the Server's Nicknames, made and
// destroyed with it: nothing to do.
void Server::createNicknameLock() {}
void Server::destroyNicknameLock() {}
// The created-nodes and claimed-hubs lists are members, made with the
// Server; the monitor owns the hot-plug queue.
void Server::createHotplugLists() {
    hotplug_ = std::make_unique<HotplugMonitor>(makeNetlinkUeventSource(), hotplugSink_.get(),
                                                serverSettings().udevMode);
}

void Server::loadDeviceNicknames() {
    nicknames_.loadDeviceNicknames();
}

void Server::freeNicknameList() {
    nicknames_.stopNicknameChanges(kNicknameWait);
    nicknames_.freeNicknameList();
}

// The queue is a member of the DeviceManager: nothing to make.
void Server::createBindUnbindQueue() {}

int Server::startBindUnbindProcessingThread() {
    return devices_.startBindUnbindProcessingThread();
}

void Server::stopBindUnbindProcessingThread() {
    devices_.stopBindUnbindProcessingThread();
}

int Server::saveAndDisableDriversAutoprobe() {
    return autoprobe_.saveAndDisableDriversAutoprobe() ? 1 : 0;
}

void Server::restoreDriversAutoprobe() {
    (void)autoprobe_.restoreDriversAutoprobe();
}

int Server::startDeviceManager() {
    hubPorts_.startPortThreads();
    return devices_.startDeviceManager();
}

void Server::stopDeviceManager() {
    // A rescan still running would admit devices behind the unmanaging.
    rescans_.stop();
    // The port threads first: none may start or run once devices go.
    hubPorts_.stopPortThreads();
    devices_.stopDeviceManager();
    hubPorts_.clearPortPowerList();
}

int Server::startHotplugMonitorThread() {
    return hotplug_ ? hotplug_->startMonitor() : 0;
}

void Server::enumerateDevices() {
    kestrun::enumerateDevices(devices_, admission_);
}

int Server::startHotplugProcessingThread() {
    return hotplug_ ? hotplug_->startConsumer() : 0;
}

void Server::stopHotplugMonitorThread() {
    if (hotplug_) hotplug_->stopMonitor();
}

void Server::releaseClaimedHubs() {
    admission_.claimedHubs.releaseClaimedHubs();
}

void Server::removeCreatedDeviceNodes() {
    admission_.createdNodes.removeCreatedDeviceNodes();
}

// From here on no discovery runs: the rescans after an unignore are waited
// for and refused as well.
void Server::stopHotplugProcessingThread() {
    if (hotplug_) hotplug_->stopConsumer();
    rescans_.stop();
}

}  // namespace kestrun
