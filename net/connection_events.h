// What the connections must tell, or ask, the device side of the server.
//
// net owns the connection list but not the bindings nor the DeviceManager
// thread that serialises removals; the server implements this interface and
// installs it before any connection exists (setConnectionEvents). Without one
// no binding holds an id, a removal unbinds nothing, and a posted removal is
// refused (the caller then removes the connection itself).
#pragma once

#include <cstdint>

namespace kestrun {

class ConnectionEvents {
  public:
    virtual ~ConnectionEvents() = default;

    // Whether a binding holds the id, so that nextConnectionId skips it. Any
    // thread; called with no lock of the connection list held.
    virtual bool bindingIdInUse(uint16_t id) = 0;
    // The start of a connection's removal, before its threads are stopped:
    // unbind its devices. Runs on the DeviceManager thread, inside
    // removeConnection; by then nothing the connection's threads post to that
    // thread is waited for any more, so joining them cannot wait behind it.
    virtual void connectionRemovalBegins(uint16_t connectionId) = 0;
    // Has the DeviceManager thread remove the connection and waits until it
    // has. 1 done; 0 when that thread is not running (nothing was removed).
    // The ping watchdog's and removeAllConnections' way.
    [[nodiscard]] virtual int postConnectionRemoval(uint16_t connectionId, const char* reason) = 0;
};

// The installed events, or the idle defaults described above.
ConnectionEvents& connectionEvents();
// nullptr restores the defaults. Called by the server (and tests) while no
// connection thread runs.
void setConnectionEvents(ConnectionEvents* events);

}  // namespace kestrun
