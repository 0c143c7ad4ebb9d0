// The message handlers of a device's hub port: its status (20 -> 21), its
// power (48 -> 49), and claiming or releasing it for usbfs (83, 84; no
// reply).
//
// 20 and 48 are carried out only for the connection that holds the device's
// binding, when they arrive and again when their turn comes (any other gets
// its reply with -19), on the port request pool, so a dispatch thread never
// waits for a hub; beyond the connection's share of the pool they are
// answered -19 at once. 83 and 84 run on the dispatch thread.
#pragma once

#include "devices/hub_ports.h"
#include "net/dispatch.h"
#include "server/transfer_requests.h"

namespace kestrun {

class PortRequests {
  public:
    // On ports, which outlives this object. The replies of 20 and 48 go to
    // replySink when set, else to connections; with neither they are
    // released.
    PortRequests(HubPorts& ports, ConnectionList* connections, ReplySink replySink = nullptr)
        : ports_(ports), replies_{replySink, connections} {}

    // Fills the table's entries (20, 48, 83, 84); this object must outlive
    // every dispatch through them.
    void registerHandlers(DispatchTable& table);

    void handlePortStatusRequest(uint16_t connectionId, const MessageHeader* m);
    void handlePortPowerRequest(uint16_t connectionId, const MessageHeader* m);
    void handleClaimPortRequest(uint16_t connectionId, const MessageHeader* m);
    void handleReleasePortRequest(uint16_t connectionId, const MessageHeader* m);

  private:
    struct PortReply;
    void send(PortReply& r, int32_t status) const;

    HubPorts& ports_;
    const ReplyRoute replies_;
};

}  // namespace kestrun
