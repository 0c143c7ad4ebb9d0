// The network server's own requests: hello, the fixed answers, the keep-alive
// pong, server rename, forwarding between clients, custom events, reverse
// clients and device passwords. They work on the connection list they are
// made with, which must outlive every dispatch (and every script thread)
// through them; a rename runs in the script pool they are given, as the
// work of the requesting client.
#pragma once

#include <cstdint>
#include <string>

#include "core/thread_group.h"
#include "net/dispatch.h"
#include "net/message.h"
#include "net/shell_command.h"

namespace kestrun {

class ConnectionList;

class NetworkRequests {
  public:
    NetworkRequests(ConnectionList& connections, ThreadGroup& scripts)
        : connections_(connections), scripts_(scripts) {}
    NetworkRequests(const NetworkRequests&) = delete;
    NetworkRequests& operator=(const NetworkRequests&) = delete;

    // Installs 0, 2, 10, 15, 33, 40, 45, 47, 62, 63, 64, 66 and 68, run on
    // this object.
    void registerHandlers(DispatchTable& table);

    void handleHelloRequest(uint16_t connectionId, const MessageHeader* m);
    void handleEchoRequest(uint16_t connectionId, const MessageHeader* m);
    void handleType10Request(uint16_t connectionId, const MessageHeader* m);
    void handlePongRequest(uint16_t connectionId, const MessageHeader* m);  // keepalive.cc
    void handleType33Request(uint16_t connectionId, const MessageHeader* m);
    void handleRenameServerRequest(uint16_t connectionId, const MessageHeader* m);
    void handleForwardToClientRequest(uint16_t connectionId, const MessageHeader* m);
    void handleCustomEventRequest(uint16_t connectionId, const MessageHeader* m);
    // reverse_clients.cc
    void handleAddReverseClientRequest(uint16_t connectionId, const MessageHeader* m);
    void handleRemoveReverseClientRequest(uint16_t connectionId, const MessageHeader* m);
    void handleGetReverseClientsRequest(uint16_t connectionId, const MessageHeader* m);
    void handleSetDevicePasswordRequest(uint16_t connectionId, const MessageHeader* m);
    void handleType68Request(uint16_t connectionId, const MessageHeader* m);

    // For the shutdown, once the connections are gone: ends the rename
    // scripts that run and starts none of those that wait (the renames are
    // not made), so that no stop waits for the renames a client piled up.
    void endRenameScripts() { renameScripts_.end(); }

  private:
    void renameServerThread(uint16_t connectionId, const std::string& name);
    void rename(const std::string& name);
    void editReverseClients(uint16_t connectionId, const MessageHeader* m, bool add);

    ConnectionList& connections_;
    ThreadGroup& scripts_;
    GateScripts renameScripts_;
};

}  // namespace kestrun
