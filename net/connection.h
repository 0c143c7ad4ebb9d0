// Connections: one record per connected client, the global connection list,
// and the operations through which every subsystem sends.
//
// A record belongs to the connection list from addConnection until
// removeConnection, which runs only on the DeviceManager thread. Every access
// looks the record up by id under the list's lock (withConnection) and keeps
// no pointer past it; only the connection's own threads keep using its
// transport and queues, because removeConnection joins them before it
// destroys those. Lock order: bindings list, connection list, then a queue of
// a record (transmit, receive, device passwords).
#pragma once

#include <sys/socket.h>
#include <time.h>

#include <cstdint>
#include <memory>

#include "core/queue.h"
#include "core/thread.h"
#include "net/detached_threads.h"
#include "net/message.h"
#include "net/transport.h"

namespace kestrun {

struct DevicePassword {
    uint32_t deviceAddress;
    char passText[128];
};

// Every field is read and written under the connection list's lock.
struct Connection {
    uint16_t id = 0;
    uint8_t uuid[16] = {};
    sockaddr_storage peerAddress = {};  // zero-filled behind the address
    char clientId[64] = {};
    char clientHostname[64] = {};
    char interfaceName[256] = {};
    Queue<MessageHeader>* txQueue = nullptr;  // none once removal drains it
    Queue<MessageHeader>* rxQueue = nullptr;
    timespec lastReceive = {};  // CLOCK_MONOTONIC
    // Started by addConnection, joined by removeConnection; only those two
    // touch them (a removal first waits for an addition in progress).
    Thread txThread, rxThread, dispatchThread, pingThread;
    Transport* transport = nullptr;
    bool closing = false;
    bool txEnded = false;
    bool rxEnded = false;
    bool pingOverdue = false;
    Queue<DevicePassword>* devicePasswords = nullptr;
    uint8_t clientVersion[3] = {};
    // Wakes the ping sender and the watchdog when the removal begins.
    std::shared_ptr<StopEvent> pingStop;
};

Queue<Connection>& connectionList();

// Calls fn(connection) under the list's lock; false when no connection has
// the id. fn does short work only (no socket write, script, sleep or join).
template <typename F>
bool withConnection(uint16_t id, F&& fn) {
    bool found = false;
    connectionList().queueApplyFirst([id](Connection* c) { return c->id == id; },
                                     [&](Connection* c) {
                                         found = true;
                                         fn(*c);
                                     });
    return found;
}

// The next id of the one sequence that numbers connections and bindings:
// never 0, and never a value a connection or binding still holds
// (ConnectionEvents::bindingIdInUse). Not to be
// called with the connection list's or the bindings list's lock held.
uint16_t nextConnectionId();

// Takes ownership of an established transport; copies peer. 1, or 0 once
// shutdown has begun (the caller then drops the transport).
[[nodiscard]] int addConnection(Transport* transport, const sockaddr_storage& peer);
// Tears the connection down; runs only on the DeviceManager thread (after
// ConnectionEvents::connectionRemovalBegins).
void removeConnection(uint16_t connectionId, const char* reason);
// From here on addConnection refuses; called by main before it removes the
// connections at shutdown.
void closeConnectionList();
// Removes every connection with the reason "server shutdown", one at a time,
// through the DeviceManager thread.
void removeAllConnections();
// Undoes closeConnectionList; for tests that run the server again.
void reopenConnectionList();

// Copies the 64 bytes of clientId; out unchanged when no connection has the id.
void getConnectionClientId(uint16_t connectionId, char out[64]);
// Takes the connection's password for the device out of its list; false when
// it set none.
bool takeDevicePassword(uint16_t connectionId, uint32_t deviceAddress, char out[128]);

// Ownership of the message passes in every case: it is queued, or released
// when the connection or its transmit queue is gone.
void sendMessage(uint16_t connectionId, MessageHeader* message);
inline void sendMessage(uint16_t connectionId, MessagePtr message) {
    sendMessage(connectionId, message.release());
}
// A copy to every connection, then the message is released.
void broadcastMessage(MessageHeader* message);
inline void broadcastMessage(MessagePtr message) {
    broadcastMessage(message.release());
}
// As broadcastMessage, to connections whose client version is above 5.5.7.
void broadcastToHubAwareClients(MessageHeader* message);

// Thread bodies, started by addConnection.
void connectionReceiveThread(uint16_t connectionId);
void connectionTransmitThread(uint16_t connectionId);
void messageDispatchThread(uint16_t connectionId);
void pingSenderThread(uint16_t connectionId, std::shared_ptr<StopEvent> stop);
void pingWatchdogThread(uint16_t connectionId, std::shared_ptr<StopEvent> stop);

}  // namespace kestrun
