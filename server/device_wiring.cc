// The device manager's start-up and shutdown steps that main calls
// (core/slots.h), for the lists this part of the device manager owns.
#include "core/slots.h"
#include "devices/admission.h"
#include "devices/nicknames.h"
#include "devices/sysfs.h"

namespace kestrun {

// The nickname-change lock and the lists are static objects: nothing to make.
void createNicknameLock() {}
void destroyNicknameLock() {}
void createHotplugLists() {}

void freeNicknameList() {
    waitForNicknameChanges();
    nicknameList().queueClearFree();
}

void releaseClaimedHubs() {
    claimedHubList().queueClearWith(releaseClaimedHub);
}

void removeCreatedDeviceNodes() {
    createdNodeList().queueClearWith(removeCreatedDeviceNode);
}

}  // namespace kestrun
