/*
 * Forwards each connection event to the DeviceManager. Binding ids and the connections that hold
 * bindings come from its bindings list; the start of a removal and the posted removal go to the
 * manager itself.
 */
#include "server/connection_wiring.h"

#include "devices/bindings.h"
#include "devices/device_manager.h"

namespace kestrun {

bool ServerConnectionEvents::bindingIdInUse(uint16_t id) {
    return devices_.bindings().idInUse(id);
}

void ServerConnectionEvents::connectionRemovalBegins(uint16_t connectionId) {
    devices_.connectionRemovalBegins(connectionId);
}

int ServerConnectionEvents::postConnectionRemoval(uint16_t connectionId, const char* reason) {
    return devices_.postConnectionRemoval(connectionId, reason);
}

void ServerConnectionEvents::connectionsHoldingBindings(std::vector<uint16_t>* ids) {
    devices_.bindings().appendConnectionIds(ids);
}

}  // namespace kestrun
