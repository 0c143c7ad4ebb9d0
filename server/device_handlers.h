// The device manager's entries in the message dispatch table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/dispatch.h"
#include "net/message.h"

namespace kestrun {

class DeviceManager;
class Nicknames;
class Rescans;

// The entries of MSG_BIND (25), MSG_UNBIND (35) and MSG_IGNORE_DEVICE (61),
// run on the DeviceManager that carries them out.
void bindEntry(void* manager, uint16_t id, MessagePtr& m);
void unbindEntry(void* manager, uint16_t id, MessagePtr& m);
void ignoreDeviceEntry(void* manager, uint16_t id, MessagePtr& m);

// The handlers of the requests about the device list that answer at once on
// the dispatch thread: 9 (list devices), 78 (ignored list), 80 (unignore,
// whose rescan starts on rescans), 81 (bound time), 85 (idle time), 87 and
// 88 (kernel autoprobe off and on). They read manager's table and answer
// through its peers; manager and rescans outlive the object.
class DeviceInfoRequests {
  public:
    DeviceInfoRequests(DeviceManager& manager, Rescans& rescans)
        : manager_(manager), rescans_(rescans) {}
    DeviceInfoRequests(const DeviceInfoRequests&) = delete;
    DeviceInfoRequests& operator=(const DeviceInfoRequests&) = delete;

    void handleListDevicesRequest(uint16_t connectionId, const MessageHeader* m);
    void handleGetIgnoredDevicesRequest(uint16_t connectionId, const MessageHeader* m);
    void handleUnignoreDeviceRequest(uint16_t connectionId, const MessageHeader* m);
    void handleGetBoundTimeRequest(uint16_t connectionId, const MessageHeader* m);
    void handleGetIdleTimeRequest(uint16_t connectionId, const MessageHeader* m);
    void handleAutoprobeOffRequest(uint16_t connectionId, const MessageHeader* m);
    void handleAutoprobeOnRequest(uint16_t connectionId, const MessageHeader* m);

  private:
    DeviceManager& manager_;
    Rescans& rescans_;
};

// Installs the handlers of types 9 (list devices), 25 (bind), 35 (unbind),
// 42 (change nickname), 61 (ignore), 78 (ignored list), 80 (unignore), 81
// (bound time), 85 (idle time), 87 and 88 (kernel autoprobe off and on).
// 42 runs on nicknames. manager, requests and nicknames outlive the table's
// use.
void registerDeviceHandlers(DispatchTable& table, DeviceManager& manager,
                            DeviceInfoRequests& requests, Nicknames& nicknames);

}  // namespace kestrun
