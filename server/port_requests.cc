#include "server/port_requests.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/wire_status.h"
#include "devices/device_record.h"
#include "devices/hub_ports.h"
#include "net/connection.h"
#include "net/message.h"
#include "server/device_handlers.h"
#include "transfer/device_transfer_state.h"

namespace kestrun {

namespace {

constexpr uint32_t kPortStatusReplySize = 6;  // status, then wPortStatus
constexpr uint32_t kPortPowerReplySize = 4;

// Installed with the handlers, before any connection can dispatch to them.
std::atomic<ReplySink> gReplySink{nullptr};

// Connection 0 is nobody's id and holds nothing.
bool heldBy(uint32_t deviceAddress, uint16_t connectionId) {
    bool held = false;
    deviceList().queueApplyFirst([&](DeviceRecord* d) { return d->deviceAddress == deviceAddress; },
                                 [&](DeviceRecord* d) {
                                     held = connectionId != 0 && d->transfer &&
                                            d->transfer->holderConnectionId.load() == connectionId;
                                 });
    return held;
}

// The reply travels with the request's thread; it goes to the connection, or
// is released when the connection is gone.
struct PortReply {
    MessagePtr reply;
    uint16_t connectionId = 0;
};

void send(PortReply& r, int32_t status) {
    memcpy(messagePayload(r.reply.get()), &status, 4);
    if (ReplySink sink = gReplySink.load(std::memory_order_acquire)) {
        sink(r.connectionId, std::move(r.reply));
    } else {
        sendMessage(r.connectionId, std::move(r.reply));
    }
}

std::shared_ptr<PortReply> prepare(uint16_t connectionId, const MessageHeader* m, uint8_t type,
                                   uint32_t size) {
    auto r = std::make_shared<PortReply>();
    r->reply = MessagePtr(allocReply(m, type, size));
    r->connectionId = connectionId;
    return r;
}

}  // namespace

void handlePortStatusRequest(uint16_t connectionId, const MessageHeader* m) {
    auto r = prepare(connectionId, m, MSG_GET_PORT_STATUS_REPLY, kPortStatusReplySize);
    if (!heldBy(m->deviceAddress, connectionId)) {
        send(*r, kStatusNoDevice);
        return;
    }
    startPortStatusRequest(m->deviceAddress, [r](int32_t status, uint16_t portStatus) {
        memcpy(messagePayload(r->reply.get()) + 4, &portStatus, 2);
        send(*r, status);
    });
}

void handlePortPowerRequest(uint16_t connectionId, const MessageHeader* m) {
    auto r = prepare(connectionId, m, MSG_PORT_POWER_REPLY, kPortPowerReplySize);
    if (m->payloadLength < 1) {
        send(*r, -EINVAL);
        return;
    }
    if (!heldBy(m->deviceAddress, connectionId)) {
        send(*r, kStatusNoDevice);
        return;
    }
    // One byte; a client may send it as the low byte of a 32-bit word.
    bool on = messagePayload(m)[0] != 0;
    startPortPowerRequest(m->deviceAddress, on, [r](int32_t status) { send(*r, status); });
}

void registerPortHandlers(DispatchTable& table, ReplySink replySink) {
    gReplySink.store(replySink, std::memory_order_release);
    table[MSG_GET_PORT_STATUS] = borrowing<handlePortStatusRequest>;
    table[MSG_PORT_POWER] = borrowing<handlePortPowerRequest>;
    table[MSG_CLAIM_PORT] = deviceEntry<handleClaimPortRequest>;
    table[MSG_RELEASE_PORT] = deviceEntry<handleReleasePortRequest>;
}

}  // namespace kestrun
