/*
 * The status and power handlers allocate their reply before any check, so a refusal and a
 * completion fill the same message; the reply is shared with the completion handed to the port
 * list, which fills and sends it when called.
 */
#include "server/port_requests.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "core/little_endian.h"
#include "core/wire_status.h"
#include "devices/device_table.h"
#include "net/connection_list.h"
#include "net/message.h"
#include "server/reply_layout.h"

namespace kestrun {

// The reply travels with the request's thread; it goes to the connection, or
// is released when the connection is gone.
struct PortRequests::PortReply {
    MessagePtr reply;
    uint16_t connectionId = 0;

    // Shared ownership keeps the reply alive inside the completion after the handler has returned,
    // whichever thread then runs it.
    static std::shared_ptr<PortReply> prepare(uint16_t connectionId, const MessageHeader* m,
                                              uint8_t type, uint32_t size) {
        auto r = std::make_shared<PortReply>();
        r->reply = MessagePtr(allocReply(m, type, size));
        r->connectionId = connectionId;
        return r;
    }
};

void PortRequests::send(PortReply& r, int32_t status) const {
    // 21 and 49 both begin with it.
    putLe32(messagePayload(r.reply.get()) + kStatusReplyStatus,
            static_cast<uint32_t>(wireStatus(status)));
    // The reply is handed to the route by move, which leaves this PortReply without one.
    replies_.send(r.connectionId, std::move(r.reply));
}

void PortRequests::handlePortStatusRequest(uint16_t connectionId, const MessageHeader* m) {
    auto r = PortReply::prepare(connectionId, m, MSG_GET_PORT_STATUS_REPLY, kPortStatusReplySize);
    // The binding is checked on the dispatch thread before the port list is involved; a refused
    // request still gets its 6-byte reply, with only the status written.
    if (!ports_.table().heldBy(m->deviceAddress.get(), connectionId)) {
        send(*r, kStatusNoDevice);
        return;
    }
    ports_.startPortStatusRequest(
        connectionId, m->deviceAddress.get(), [this, r](int32_t status, uint16_t portStatus) {
            // wPortStatus goes at offset 4, behind the status that send writes at 0.
            putLe16(messagePayload(r->reply.get()) + kPortStatusReplyPortStatus, portStatus);
            send(*r, status);
        });
}

void PortRequests::handlePortPowerRequest(uint16_t connectionId, const MessageHeader* m) {
    auto r = PortReply::prepare(connectionId, m, MSG_PORT_POWER_REPLY, kStatusReplySize);
    // A missing power byte is refused before the binding check, so an empty request gets -EINVAL
    // even from a connection without the binding.
    if (m->payloadLength.get() < 1) {
        send(*r, -EINVAL);
        return;
    }
    if (!ports_.table().heldBy(m->deviceAddress.get(), connectionId)) {
        send(*r, kStatusNoDevice);
        return;
    }
    // One byte; a client may send it as the low byte of a 32-bit word.
    bool on = messagePayload(m)[0] != 0;
    ports_.startPortPowerRequest(connectionId, m->deviceAddress.get(), on,
                                 [this, r](int32_t status) { send(*r, status); });
}

void PortRequests::handleClaimPortRequest(uint16_t connectionId, const MessageHeader* m) {
    ports_.claimPort(connectionId, m->deviceAddress.get());
}

void PortRequests::handleReleasePortRequest(uint16_t connectionId, const MessageHeader* m) {
    ports_.releasePort(connectionId, m->deviceAddress.get());
}

void PortRequests::registerHandlers(DispatchTable& table) {
    table.set<&PortRequests::handlePortStatusRequest>(MSG_GET_PORT_STATUS, *this);
    table.set<&PortRequests::handlePortPowerRequest>(MSG_PORT_POWER, *this);
    table.set<&PortRequests::handleClaimPortRequest>(MSG_CLAIM_PORT, *this);
    table.set<&PortRequests::handleReleasePortRequest>(MSG_RELEASE_PORT, *this);
}

}  // namespace kestrun
