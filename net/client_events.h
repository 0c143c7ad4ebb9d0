// Client event scripts: onClientConnect and onClientDisconnect run detached
// as notifications; OnAddReverseClient and OnRemoveReverseClient are gates
// that the requesting dispatch thread runs and waits for. Every substituted
// value reaches the script as one word, and client text never as shell
// syntax (substituteShellWords).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kestrun {

class ConnectionList;
class GateScripts;
class ThreadGroup;

// A connection's client id and numeric peer address, as scripts receive them
// in $CLIENT_ID$ and $CLIENT_IP$; ip is empty when the address has no text.
struct ClientIdentity {
    char clientId[64] = {};
    char ip[64] = {};
};
ClientIdentity clientIdentity(ConnectionList& connections, uint16_t connectionId);

// The connection's gate scripts; nullptr when no connection has the id.
std::shared_ptr<GateScripts> connectionGateScripts(ConnectionList& connections,
                                                   uint16_t connectionId);

// 1 when the script allowed the operation (exit status 1), else 0. The script
// is one of the connection's gates: its removal ends it (a refusal, not
// logged).
int runClientEventScript(ConnectionList& connections, const char* eventName,
                         const std::string& command, uint16_t connectionId);

// The texts are copied; the scripts run in pool, the server's script pool, as
// the work of client (the connection's clientKey), so that what one client
// has the pool do waits behind its own work only (a script it refuses is not
// run).
void startClientConnectScript(ThreadGroup& pool, uint64_t client, const char* addressText,
                              uint16_t connectionId, const std::string& command);
void startClientDisconnectScript(ThreadGroup& pool, uint64_t client, uint16_t connectionId,
                                 const char* reason, const std::string& command,
                                 const char* clientId, const char* addressText);

}  // namespace kestrun
