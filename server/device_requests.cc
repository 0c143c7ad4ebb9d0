/*
 * Turns device operation requests (streams, resets, halts, endpoint aborts, reset and restore)
 * into queued engine requests and answers each with a status reply. Each handler parses the
 * payload and answers -EINVAL at once when parsing fails; otherwise it builds a request kind and
 * passes it to queueOperation. queueOperation allocates the reply in advance inside a StatusReply
 * completion; the engine later calls requestDone, which fills in the status, sends the reply and
 * deletes the completion. The owning DeviceRequests must outlive every queued request, because
 * each completion refers back to it.
 */
#include "server/device_requests.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "core/little_endian.h"
#include "core/wire_status.h"
#include "net/connection_list.h"
#include "server/reply_layout.h"
#include "server/request_codec.h"
#include "transfer/transfer_engine.h"

namespace kestrun {

namespace {

// The status is converted by wireStatus and stored little-endian at the status offset of the
// reply's payload.
void putStatus(MessageHeader* reply, int32_t status) {
    putLe32(messagePayload(reply) + kStatusReplyStatus, static_cast<uint32_t>(wireStatus(status)));
}

// At least one byte is always allocated, so a zero-length endpoint list still gets a buffer. Data
// is copied only when there is some.
std::unique_ptr<uint8_t[]> copyOf(const uint8_t* data, size_t length) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[length > 0 ? length : 1]);
    if (length > 0) memcpy(copy.get(), data, length);
    return copy;
}

}  // namespace

// The completion of a device operation: its status, or 0 whatever it was
// (the full endpoint reset).
class DeviceRequests::StatusReply final : public RequestCompletion {
  public:
    StatusReply(const DeviceRequests& owner, uint16_t connectionId, MessagePtr reply,
                bool alwaysZero)
        : owner_(owner),
          connectionId_(connectionId),
          reply_(std::move(reply)),
          alwaysZero_(alwaysZero) {}
    // Runs once per request. The reply is moved out before the completion deletes itself, so
    // nothing may touch the completion after this call returns.
    void requestDone(const TransferResult& r) override {
        putStatus(reply_.get(), alwaysZero_ ? 0 : r.status);
        owner_.sendReply(connectionId_, std::move(reply_));
        delete this;
    }

  private:
    const DeviceRequests& owner_;
    const uint16_t connectionId_;
    MessagePtr reply_;
    const bool alwaysZero_;
};

void DeviceRequests::sendReply(uint16_t connectionId, MessagePtr reply) const {
    replies_.send(connectionId, std::move(reply));
}

// Sends an immediate status-only reply of the type paired with the request's type, for failures
// that never reach the engine.
void DeviceRequests::answer(uint16_t connectionId, const MessageHeader* m, int32_t status) const {
    MessagePtr reply(allocReply(m, replyTypeFor(m->type), kStatusReplySize));
    putStatus(reply.get(), status);
    sendReply(connectionId, std::move(reply));
}

template <typename K>
void DeviceRequests::queueOperation(uint16_t connectionId, const MessageHeader* m, K kind,
                                    bool alwaysZero) {
    // The completion is built first because the request keeps a reference to it. The completion
    // deletes itself in requestDone.
    auto* reply = new StatusReply(
        *this, connectionId, MessagePtr(allocReply(m, replyTypeFor(m->type), kStatusReplySize)),
        alwaysZero);
    auto* request = new DeviceRequest(std::move(kind), *reply);
    // The worker, or the engine's -19 answer for a device it cannot find or
    // that the connection does not hold: the holder check is made in the
    // look-up that queues the request. Connection 0 is nobody's id and holds
    // nothing.
    if (connectionId != 0) {
        engine_.queueDeviceRequest(m->deviceAddress.get(), connectionId, request);
        return;
    }
    // For connection 0 the completion answers kStatusNoDevice at once and deletes itself. The
    // request was never queued, so it is deleted here.
    request->completion.requestDone({kStatusNoDevice, 0, 0, 0});
    delete request;
}

template <typename K>
void DeviceRequests::endpointOperation(uint16_t connectionId, const MessageHeader* m,
                                       bool alwaysZero) {
    uint32_t endpoint = 0;
    if (parseEndpointWord(messagePayload(m), m->payloadLength.get(), &endpoint) < 0) {
        answer(connectionId, m, -EINVAL);
        return;
    }
    K kind;
    kind.endpoint = endpoint;
    queueOperation(connectionId, m, kind, alwaysZero);
}

template <typename K>
void DeviceRequests::streamsRequest(uint16_t connectionId, const MessageHeader* m, bool alloc) {
    StreamsFields f;
    if (parseStreams(messagePayload(m), m->payloadLength.get(), &f) < 0) {
        answer(connectionId, m, -EINVAL);
        return;
    }
    K kind;
    // A free request always carries a stream count of 0; only an alloc passes on the parsed count.
    kind.streamCount = alloc ? f.streamCount : 0;
    kind.endpointCount = f.endpointCount;
    // f.endpoints is only a pointer, and the queued request runs after this handler returns, so
    // the request keeps its own copy.
    kind.endpoints = copyOf(f.endpoints, f.endpointCount);
    queueOperation(connectionId, m, std::move(kind));
}

void DeviceRequests::handleAllocStreamsRequest(uint16_t connectionId, const MessageHeader* m) {
    streamsRequest<AllocStreamsRequest>(connectionId, m, true);
}

void DeviceRequests::handleFreeStreamsRequest(uint16_t connectionId, const MessageHeader* m) {
    streamsRequest<FreeStreamsRequest>(connectionId, m, false);
}

void DeviceRequests::handleResetDeviceRequest(uint16_t connectionId, const MessageHeader* m) {
    queueOperation(connectionId, m, ResetDeviceRequest{});
}

void DeviceRequests::handleClearHaltRequest(uint16_t connectionId, const MessageHeader* m) {
    endpointOperation<ClearHaltRequest>(connectionId, m);
}

void DeviceRequests::handleResetEndpointRequest(uint16_t connectionId, const MessageHeader* m) {
    endpointOperation<ResetEndpointRequest>(connectionId, m);
}

void DeviceRequests::handleAbortEndpointRequest(uint16_t connectionId, const MessageHeader* m) {
    endpointOperation<AbortEndpointRequest>(connectionId, m);
}

void DeviceRequests::handleFullEndpointResetRequest(uint16_t connectionId, const MessageHeader* m) {
    endpointOperation<FullEndpointResetRequest>(connectionId, m, true);
}

void DeviceRequests::handleResetAndRestoreRequest(uint16_t connectionId, const MessageHeader* m) {
    ResetAndRestoreFields f;
    if (parseResetAndRestore(messagePayload(m), m->payloadLength.get(), &f) < 0) {
        answer(connectionId, m, -EINVAL);
        return;
    }
    ResetAndRestoreRequest kind;
    kind.configuration = f.configuration;
    kind.interfaceCount = f.interfaceCount;
    // altSettings is copied as a fixed 16 bytes, whatever interfaceCount says.
    memcpy(kind.altSettings, f.altSettings, 16);
    queueOperation(connectionId, m, kind);
}

// Registers the eight device operation types on this object, which must outlive the table's use.
void DeviceRequests::registerHandlers(DispatchTable& table) {
    using D = DeviceRequests;
    table.set<&D::handleAllocStreamsRequest>(MSG_ALLOC_STREAMS, *this);
    table.set<&D::handleFreeStreamsRequest>(MSG_FREE_STREAMS, *this);
    table.set<&D::handleResetDeviceRequest>(MSG_RESET_DEVICE, *this);
    table.set<&D::handleClearHaltRequest>(MSG_CLEAR_HALT, *this);
    table.set<&D::handleResetEndpointRequest>(MSG_RESET_ENDPOINT, *this);
    table.set<&D::handleAbortEndpointRequest>(MSG_ABORT_ENDPOINT, *this);
    table.set<&D::handleFullEndpointResetRequest>(MSG_FULL_ENDPOINT_RESET, *this);
    table.set<&D::handleResetAndRestoreRequest>(MSG_RESET_AND_RESTORE, *this);
}

}  // namespace kestrun
