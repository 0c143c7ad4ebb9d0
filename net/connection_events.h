// What the connections must tell, or ask, the device side of the server.
//
// net owns the connection list but not the bindings nor the DeviceManager
// thread that serialises removals; the server implements this interface and
// builds its ConnectionList with it. The events outlive the list and every
// ping watchdog of its connections.
#pragma once

#include <cstdint>
#include <vector>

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
    // Appends the id of every connection that holds a bound device (an id
    // may repeat), for the choice of which connection gives way. Any thread;
    // called with no lock of the connection list held. None by default.
    virtual void connectionsHoldingBindings(std::vector<uint16_t>* ids) { (void)ids; }
};

// A list that stands alone (tests, fuzzers): no binding holds an id, a removal
// unbinds nothing, and a posted removal is refused (the caller then removes
// the connection itself).
class NoConnectionEvents final : public ConnectionEvents {
  public:
    bool bindingIdInUse(uint16_t) override { return false; }
    void connectionRemovalBegins(uint16_t) override {}
    int postConnectionRemoval(uint16_t, const char*) override { return 0; }
};

}  // namespace kestrun
