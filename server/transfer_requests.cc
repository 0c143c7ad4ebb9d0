#include "server/transfer_requests.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "net/connection.h"
#include "net/detached_threads.h"
#include "server/request_codec.h"
#include "transfer/transfer_engine.h"

namespace kestrun {

namespace {

// Installed with the handlers, before any connection can dispatch to them.
std::atomic<TransferRequestContext*> gContext{nullptr};

TransferEngine* engine() {
    TransferRequestContext* c = gContext.load(std::memory_order_acquire);
    return c != nullptr ? c->engine.load(std::memory_order_acquire) : nullptr;
}

void sendReply(uint16_t connectionId, MessagePtr reply) {
    TransferRequestContext* c = gContext.load(std::memory_order_acquire);
    if (ReplySink sink = c != nullptr ? c->replySink : nullptr) {
        sink(connectionId, reply.release());
    } else {
        sendMessage(connectionId, std::move(reply));
    }
}

void putStatus(MessageHeader* reply, size_t offset, int32_t value) {
    memcpy(messagePayload(reply) + offset, &value, 4);
}

// A refused request's answer: its reply type with the status and no data.
// 14 keeps the setup packet when the request carried one.
void refuse(uint16_t connectionId, const MessageHeader* m, int32_t status) {
    uint8_t type = replyTypeFor(m->type);
    if (type == MSG_CONTROL_TRANSFER_REPLY) {
        MessagePtr reply(allocReply(m, type, 16));
        if (m->payloadLength >= 16) memcpy(messagePayload(reply.get()), messagePayload(m) + 8, 8);
        putStatus(reply.get(), 8, status);
        sendReply(connectionId, std::move(reply));
        return;
    }
    MessagePtr reply(allocReply(m, type, 4));
    putStatus(reply.get(), 0, status);
    sendReply(connectionId, std::move(reply));
}

// Clears the IN data a transfer did not write (all of it for a failure).
void clearUnwritten(MessageHeader* reply, uint32_t dataOffset, int32_t actualLength) {
    uint32_t area = reply->payloadLength - dataOffset;
    uint32_t written = actualLength > 0 ? static_cast<uint32_t>(actualLength) : 0;
    if (written > area) written = area;
    memset(messagePayload(reply) + dataOffset + written, 0, area - written);
}

// The context of a control or bulk request: for OUT the request message
// itself, whose payload the URBs send from, and the reply. The request is
// released before the reply leaves: its URBs are done by then.
struct TransferContext {
    MessagePtr request;
    MessagePtr reply;
    bool clearTail = false;  // an IN reply from allocReplyForFill
};

std::unique_ptr<uint8_t[]> copyOf(const uint8_t* data, size_t length) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[length > 0 ? length : 1]);
    if (length > 0) memcpy(copy.get(), data, length);
    return copy;
}

void onControlTransferComplete(void* context, int32_t status, int32_t actualLength, int32_t,
                               int32_t, uint16_t connectionId) {
    auto* ctx = static_cast<TransferContext*>(context);
    ctx->request.reset();
    putStatus(ctx->reply.get(), 8, status);
    putStatus(ctx->reply.get(), 12, actualLength);
    sendReply(connectionId, std::move(ctx->reply));
    delete ctx;
}

void onBulkIntComplete(void* context, int32_t status, int32_t actualLength, int32_t, int32_t,
                       uint16_t connectionId) {
    auto* ctx = static_cast<TransferContext*>(context);
    ctx->request.reset();
    if (ctx->clearTail) clearUnwritten(ctx->reply.get(), 4, status < 0 ? 0 : actualLength);
    putStatus(ctx->reply.get(), 0, status < 0 ? status : actualLength);
    sendReply(connectionId, std::move(ctx->reply));
    delete ctx;
}

// The context of a device operation.
struct ReplyContext {
    MessagePtr reply;
    uint16_t connectionId = 0;
    uint8_t altSettings[16] = {};
};

void replyWithStatus(int32_t status, void* context) {
    auto* ctx = static_cast<ReplyContext*>(context);
    putStatus(ctx->reply.get(), 0, status);
    sendReply(ctx->connectionId, std::move(ctx->reply));
    delete ctx;
}

void replyWithZeroStatus(int32_t, void* context) {
    replyWithStatus(0, context);
}

void replyWithStatusTo(void* reply, int32_t status, uint16_t connectionId) {
    MessagePtr r(static_cast<MessageHeader*>(reply));
    putStatus(r.get(), 0, status);
    sendReply(connectionId, std::move(r));
}

// The worker, or the engine's -19 answer for a device it cannot find or that
// the connection does not hold: the holder check is made in the look-up that
// queues the request. Connection 0 is nobody's id and holds nothing.
void queueForHolder(DeviceRequest* request, uint16_t connectionId) {
    TransferEngine* e = engine();
    if (e != nullptr && connectionId != 0) {
        request->requiredHolder = connectionId;
        e->queueDeviceRequest(request);
        return;
    }
    switch (request->op) {
        case OP_CONTROL_TRANSFER:
            request->controlCallback(request->context, -19, 0, 0, 0, request->connectionId);
            break;
        case OP_BULK_INT_TRANSFER:
            request->bulkCallback(request->context, -19, 0, 0, 0, request->connectionId);
            break;
        case OP_ALLOC_STREAMS:
        case OP_FREE_STREAMS:
            request->streamsCallback(request->context, -19, request->connectionId);
            break;
        default:
            request->simpleCallback(-19, request->context);
            break;
    }
    delete request;
}

// The OUT data stays in the request message, which the request keeps.
struct SyncControlRequest {
    UsbSetup setup;
    MessagePtr message;
    uint8_t* outData = nullptr;  // inside message
    MessagePtr reply;
    uint16_t connectionId = 0;
    // Taken with the holder check and held to the end of the one ioctl: the
    // device's handle cannot close under it. Released with the request when
    // the thread never runs.
    UsbfsHandle::Ref device;
};

void onSyncControlComplete(int32_t status, SyncControlRequest* request) {
    request->message.reset();
    putStatus(request->reply.get(), 0, status);
    sendReply(request->connectionId, std::move(request->reply));
}

void syncControlTransferThread(SyncControlRequest* request) {
    const UsbSetup& s = request->setup;
    bool in = (s.bmRequestType & 0x80) != 0;
    void* data = in ? messagePayload(request->reply.get()) + 4 : request->outData;
    int r = request->device->control(s.bmRequestType, s.bRequest, s.wValue, s.wIndex, data,
                                     s.wLength, 500);
    request->device.reset();
    onSyncControlComplete(r < 0 ? -1 : r, request);
}

void deviceOperation(uint16_t connectionId, const MessageHeader* m, uint32_t op, uint32_t endpoint,
                     const ResetAndRestoreFields* restore) {
    auto* ctx = new ReplyContext;
    ctx->reply = MessagePtr(allocReply(m, replyTypeFor(m->type), 4));
    ctx->connectionId = connectionId;
    auto* request = new DeviceRequest;
    request->deviceAddress = m->deviceAddress;
    request->op = op;
    request->endpoint = endpoint;
    request->simpleCallback = op == OP_FULL_ENDPOINT_RESET ? replyWithZeroStatus : replyWithStatus;
    request->context = ctx;
    if (restore != nullptr) {
        memcpy(ctx->altSettings, restore->altSettings, 16);
        request->restoreConfiguration = restore->configuration;
        request->restoreInterfaceCount = restore->interfaceCount;
        request->restoreAltSettings = ctx->altSettings;
    }
    queueForHolder(request, connectionId);
}

void endpointOperation(uint16_t connectionId, const MessageHeader* m, uint32_t op) {
    uint32_t endpoint = 0;
    if (parseEndpointWord(messagePayload(m), m->payloadLength, &endpoint) < 0) {
        refuse(connectionId, m, -EINVAL);
        return;
    }
    deviceOperation(connectionId, m, op, endpoint, nullptr);
}

void streamsRequest(uint16_t connectionId, const MessageHeader* m, uint32_t op) {
    StreamsFields f;
    if (parseStreams(messagePayload(m), m->payloadLength, &f) < 0) {
        refuse(connectionId, m, -EINVAL);
        return;
    }
    MessageHeader* reply = allocReply(m, replyTypeFor(m->type), 4);
    std::unique_ptr<uint8_t[]> endpoints = copyOf(f.endpoints, f.endpointCount);
    auto* request = new DeviceRequest;
    request->op = op;
    request->deviceAddress = m->deviceAddress;
    request->context = reply;
    request->connectionId = connectionId;
    request->streamCount = op == OP_ALLOC_STREAMS ? f.streamCount : 0;
    request->streamEndpointCount = f.endpointCount;
    request->streamEndpoints = endpoints.get();
    request->streamsCallback = replyWithStatusTo;
    uint8_t queued = 0;
    request->queuedFlag = &queued;
    queueForHolder(request, connectionId);
    // A queued request's copy is the worker's to delete[].
    if (queued) (void)endpoints.release();
}

}  // namespace

void handleControlTransferRequest(uint16_t connectionId, MessagePtr& message) {
    const MessageHeader* m = message.get();
    ControlTransferFields f;
    if (parseControlTransfer(messagePayload(m), m->payloadLength, &f) < 0) {
        refuse(connectionId, m, -EINVAL);
        return;
    }
    auto* ctx = new TransferContext;
    ctx->reply = MessagePtr(allocReply(m, MSG_CONTROL_TRANSFER_REPLY, f.replyPayload));
    memcpy(messagePayload(ctx->reply.get()), f.setupBytes, 8);
    auto* request = new DeviceRequest;
    if (!f.in) {
        // The setup packet and the OUT data lie together in the payload:
        // the URB is sent from there.
        ctx->request = std::move(message);
        request->controlOutData = f.outData;
        request->controlOutPacket = const_cast<uint8_t*>(f.setupBytes);
    }
    request->op = OP_CONTROL_TRANSFER;
    request->deviceAddress = m->deviceAddress;
    request->endpoint = f.endpoint & 0xff;
    request->context = ctx;
    request->connectionId = connectionId;
    request->controlFlags = f.flags;
    request->setup = f.setup;
    request->controlInData = messagePayload(ctx->reply.get()) + 16;
    request->controlCallback = onControlTransferComplete;
    queueForHolder(request, connectionId);
}

void handleSyncControlTransferRequest(uint16_t connectionId, MessagePtr& message) {
    const MessageHeader* m = message.get();
    SyncControlFields f;
    if (parseSyncControlTransfer(messagePayload(m), m->payloadLength, &f) < 0) {
        refuse(connectionId, m, -EINVAL);
        return;
    }
    const uint32_t address = m->deviceAddress;
    auto request = std::make_shared<SyncControlRequest>();
    request->setup = f.setup;
    request->reply = MessagePtr(allocReply(m, MSG_SYNC_CONTROL_TRANSFER_REPLY, f.replyPayload));
    request->connectionId = connectionId;
    if (!f.in) {
        request->outData = const_cast<uint8_t*>(f.outData);
        request->message = std::move(message);
    }
    TransferEngine* e = engine();
    if (e != nullptr && connectionId != 0)
        request->device = e->acquireHandle(address, connectionId);
    if (!request->device) {
        // Not the holder, or the device is gone: answered at once.
        onSyncControlComplete(-19, request.get());
        return;
    }
    if (controlTransferPool().submit([request] { syncControlTransferThread(request.get()); }) !=
        1) {
        // Refused (and logged) by the pool: answered at once.
        request->device.reset();
        onSyncControlComplete(-ENOMEM, request.get());
    }
}

void handleBulkIntTransferRequest(uint16_t connectionId, MessagePtr& message) {
    const MessageHeader* m = message.get();
    BulkTransferFields f;
    if (parseBulkTransfer(messagePayload(m), m->payloadLength, &f) < 0) {
        refuse(connectionId, m, -EINVAL);
        return;
    }
    auto* ctx = new TransferContext;
    auto* request = new DeviceRequest;
    if (f.in) {
        ctx->reply =
            MessagePtr(allocReplyForFill(m, MSG_BULK_INT_TRANSFER_REPLY, f.replyPayload, 4));
        ctx->clearTail = true;
    } else {
        ctx->reply = MessagePtr(allocReply(m, MSG_BULK_INT_TRANSFER_REPLY, f.replyPayload));
        // The URBs send straight from the request's payload.
        ctx->request = std::move(message);
        request->bulkOutData = f.outData;
    }
    request->op = OP_BULK_INT_TRANSFER;
    request->deviceAddress = m->deviceAddress;
    request->endpoint = f.endpoint & 0xff;
    request->context = ctx;
    request->connectionId = connectionId;
    request->bulkFlags = f.flags;
    request->urbType = static_cast<uint8_t>(f.typeWord);
    request->bulkLength = f.length;
    request->bulkInData = messagePayload(ctx->reply.get()) + 4;
    request->streamId = m->type == MSG_BULK_STREAM_TRANSFER ? f.typeWord : 0;
    request->bulkCallback = onBulkIntComplete;
    queueForHolder(request, connectionId);
}

void handleAllocStreamsRequest(uint16_t connectionId, const MessageHeader* m) {
    streamsRequest(connectionId, m, OP_ALLOC_STREAMS);
}

void handleFreeStreamsRequest(uint16_t connectionId, const MessageHeader* m) {
    streamsRequest(connectionId, m, OP_FREE_STREAMS);
}

void handleResetDeviceRequest(uint16_t connectionId, const MessageHeader* m) {
    deviceOperation(connectionId, m, OP_RESET_DEVICE, 0, nullptr);
}

void handleClearHaltRequest(uint16_t connectionId, const MessageHeader* m) {
    endpointOperation(connectionId, m, OP_CLEAR_HALT);
}

void handleResetEndpointRequest(uint16_t connectionId, const MessageHeader* m) {
    endpointOperation(connectionId, m, OP_RESET_ENDPOINT);
}

void handleAbortEndpointRequest(uint16_t connectionId, const MessageHeader* m) {
    endpointOperation(connectionId, m, OP_ABORT_ENDPOINT);
}

void handleFullEndpointResetRequest(uint16_t connectionId, const MessageHeader* m) {
    endpointOperation(connectionId, m, OP_FULL_ENDPOINT_RESET);
}

void handleResetAndRestoreRequest(uint16_t connectionId, const MessageHeader* m) {
    ResetAndRestoreFields f;
    if (parseResetAndRestore(messagePayload(m), m->payloadLength, &f) < 0) {
        refuse(connectionId, m, -EINVAL);
        return;
    }
    deviceOperation(connectionId, m, OP_RESET_AND_RESTORE, 0, &f);
}

void registerTransferHandlers(DispatchTable& table, TransferRequestContext* context) {
    gContext.store(context, std::memory_order_release);
    table[MSG_CONTROL_TRANSFER] = handleControlTransferRequest;
    table[MSG_SYNC_CONTROL_TRANSFER] = handleSyncControlTransferRequest;
    table[MSG_BULK_INT_TRANSFER] = handleBulkIntTransferRequest;
    table[MSG_BULK_STREAM_TRANSFER] = handleBulkIntTransferRequest;
    table[MSG_ALLOC_STREAMS] = borrowing<handleAllocStreamsRequest>;
    table[MSG_FREE_STREAMS] = borrowing<handleFreeStreamsRequest>;
    table[MSG_RESET_DEVICE] = borrowing<handleResetDeviceRequest>;
    table[MSG_CLEAR_HALT] = borrowing<handleClearHaltRequest>;
    table[MSG_RESET_ENDPOINT] = borrowing<handleResetEndpointRequest>;
    table[MSG_ABORT_ENDPOINT] = borrowing<handleAbortEndpointRequest>;
    table[MSG_FULL_ENDPOINT_RESET] = borrowing<handleFullEndpointResetRequest>;
    table[MSG_RESET_AND_RESTORE] = borrowing<handleResetAndRestoreRequest>;
}

}  // namespace kestrun
