// Device event scripts: OnDeviceKick, OnDeviceIgnore and OnDeviceUnignore,
// whose exit status allows (1) or refuses a client's request. Exit status 2
// refuses with "INSUFFICIENT_PERMISSIONS_MSG" to the requester. They run on
// the caller's thread, which waits; the values they get are looked up by id,
// and a record that has vanished gives empty values.
#pragma once

#include <cstdint>
#include <string>

namespace kestrun {

class DevicePeers;
class DeviceTable;

// status: a wait status, or -errno when the shell could not be started.
// name: "OnDeviceKick"; script: "onDeviceKick" (the two spellings of its
// messages). 1 allow, 0 refuse; *refusalText set for exit status 2.
int decodeEventScriptStatus(const char* name, const char* script, int status, bool* refusalText);

// The record is looked up in table, the connections and bindings through
// peers, which also carries the refusal text.
int runOnDeviceKickScript(DeviceTable& table, DevicePeers& peers, const std::string& command,
                          uint16_t bindingId, uint16_t kickerConnectionId);
int runOnDeviceIgnoreScript(DevicePeers& peers, const std::string& command, uint16_t connectionId,
                            uint16_t vendorId, uint16_t productId, const char* serial);
// On the requester's dispatch thread: the requester's removal ends it (see
// DevicePeers::connectionGateScripts), which refuses without a log line.
int runOnDeviceUnignoreScript(DevicePeers& peers, const std::string& command, uint16_t connectionId,
                              const char* entry);

}  // namespace kestrun
