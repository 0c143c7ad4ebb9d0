// The device side of connection events: binding ids, the unbinding at the
// start of a removal, and removals run on the DeviceManager thread.
#pragma once

#include "net/connection_events.h"

namespace kestrun {

class DeviceManager;

class ServerConnectionEvents final : public ConnectionEvents {
  public:
    explicit ServerConnectionEvents(DeviceManager& devices) : devices_(devices) {}
    bool bindingIdInUse(uint16_t id) override;
    void connectionRemovalBegins(uint16_t connectionId) override;
    int postConnectionRemoval(uint16_t connectionId, const char* reason) override;
    void connectionsHoldingBindings(std::vector<uint16_t>* ids) override;

  private:
    DeviceManager& devices_;
};

}  // namespace kestrun
