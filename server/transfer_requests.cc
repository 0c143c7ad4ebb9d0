#include "server/transfer_requests.h"

#include <linux/usbdevice_fs.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/wire_status.h"
#include "devices/hub_ports.h"
#include "net/connection.h"
#include "net/detached_threads.h"
#include "server/request_codec.h"
#include "transfer/transfer_engine.h"
#include "transfer/urb_builder.h"
#include "transfer/zero_copy_buffers.h"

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
        sink(connectionId, std::move(reply));
    } else {
        sendMessage(connectionId, std::move(reply));
    }
}

void putStatus(MessageHeader* reply, size_t offset, int32_t value) {
    memcpy(messagePayload(reply) + offset, &value, 4);
}

// A refused request's answer: its reply type with the status and no data,
// whatever the request asked to receive. 14 keeps the setup packet when the
// request carried one; 37 and 76 are answered 37 with the three status words
// and, when the request's packets are known, their results (all zero).
void refuse(uint16_t connectionId, const MessageHeader* m, int32_t status,
            uint32_t packetCount = 0) {
    uint8_t type = replyTypeFor(m->type);
    if (type == MSG_CONTROL_TRANSFER_REPLY) {
        MessagePtr reply(allocReply(m, type, 16));
        if (m->payloadLength >= 16) memcpy(messagePayload(reply.get()), messagePayload(m) + 8, 8);
        putStatus(reply.get(), 8, status);
        sendReply(connectionId, std::move(reply));
        return;
    }
    if (type == MSG_ISO_TRANSFER_REPLY || type == MSG_PACKED_ISO_TRANSFER_REPLY) {
        // Unpacked, as every failed isochronous transfer.
        MessagePtr reply(allocReply(m, MSG_ISO_TRANSFER_REPLY,
                                    kIsoReplyHeaderSize + kIsoDescriptorSize * packetCount));
        putStatus(reply.get(), 0, status);
        sendReply(connectionId, std::move(reply));
        return;
    }
    MessagePtr reply(allocReply(m, type, 4));
    putStatus(reply.get(), 0, status);
    sendReply(connectionId, std::move(reply));
}

// The holder check, made before anything is prepared, so that a request the
// device would refuse costs no more than its answer: 0 when refused (not the
// holder, the device not managed or its handle closed), else the opening of
// the device's handle it was accepted on. The engine checks the holder again
// when the request is handed over.
uint64_t acceptedOpening(uint16_t connectionId, uint32_t deviceAddress) {
    TransferEngine* e = engine();
    if (e == nullptr || connectionId == 0) return 0;
    return e->openingHeldBy(deviceAddress, connectionId);
}

// A transfer answered -19 with nothing moved: the device went away after the
// holder check (before the request was carried out, or under URBs that had
// moved nothing). It is answered as a refusal is, with the status alone: its
// data area would hold only zeros.
bool goneUntouched(int32_t status, int32_t actualLength) {
    return status == kStatusNoDevice && actualLength <= 0;
}

// Whether a 18/74 asks for a URB type it may: bulk or interrupt. A stream
// transfer (74 with a stream id) is bulk whatever its word's low byte says;
// any other type would reach usbfs without what its kind needs (an iso URB's
// packets, a control URB's setup packet).
bool bulkOrInterrupt(uint8_t requestType, uint32_t typeWord) {
    if (requestType == MSG_BULK_STREAM_TRANSFER && typeWord != 0) return true;
    uint8_t urbType = static_cast<uint8_t>(typeWord);
    return urbType == USBDEVFS_URB_TYPE_BULK || urbType == USBDEVFS_URB_TYPE_INTERRUPT;
}

// Clears the IN data a transfer did not write (all of it for a failure).
void clearUnwritten(MessageHeader* reply, uint32_t dataOffset, int32_t actualLength) {
    uint32_t area = reply->payloadLength - dataOffset;
    uint32_t written = actualLength > 0 ? static_cast<uint32_t>(actualLength) : 0;
    if (written > area) written = area;
    memset(messagePayload(reply) + dataOffset + written, 0, area - written);
}

// The context of a control or bulk request: for OUT the request message
// itself, whose payload the URBs send from (or, with zero copy, the mapped
// buffer the data was copied into), and the reply. The request is released
// before the reply leaves: its URBs are done by then.
struct TransferContext {
    MessagePtr request;
    TransferBuffer outBuffer;
    MessagePtr reply;
    bool clearTail = false;  // an IN reply whose data area was not zeroed
};

// A reply in a mapped buffer for the device's endpoint when zero copy is on
// and the block is not below minimum; else a heap block. Only the header and
// the first zeroedBytes of the payload are cleared either way.
MessagePtr replyForFill(bool zeroCopy, int32_t minimum, const MessageHeader* request, uint8_t type,
                        uint32_t endpoint, uint32_t payloadLength, uint32_t zeroedBytes) {
    TransferRequestContext* c = gContext.load(std::memory_order_acquire);
    TransferEngine* e = zeroCopy ? engine() : nullptr;
    if (e != nullptr) {
        const size_t block = kFrameReserve + kMessageHeaderSize + size_t{payloadLength};
        TransferBuffer b =
            e->zeroCopy().allocTransferBuffer(request->deviceAddress, endpoint & 0xff, block,
                                              minimum > 0 ? static_cast<size_t>(minimum) : 0);
        if (b) {
            return MessagePtr(placeReply(b.keepInUse(), request, type, payloadLength, zeroedBytes),
                              &c->mappedReplies);
        }
    }
    return MessagePtr(allocReplyForFill(request, type, payloadLength, zeroedBytes));
}

// A mapped buffer holding a copy of length bytes from data, when zero copy
// is on and the device allows it; else empty (the caller sends from the
// request message).
TransferBuffer mappedCopy(bool zeroCopy, uint32_t deviceAddress, uint32_t endpoint,
                          const uint8_t* data, size_t length) {
    TransferEngine* e = zeroCopy ? engine() : nullptr;
    if (e == nullptr) return {};
    TransferBuffer b = e->zeroCopy().allocTransferBuffer(deviceAddress, endpoint & 0xff, length, 0);
    if (b && length > 0) memcpy(b.data(), data, length);
    return b;
}

// The engine's zero-copy settings; all off while there is no engine.
ZeroCopySettings zeroCopySettings() {
    TransferEngine* e = engine();
    return e != nullptr ? e->zeroCopy().settings() : ZeroCopySettings{};
}

std::unique_ptr<uint8_t[]> copyOf(const uint8_t* data, size_t length) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[length > 0 ? length : 1]);
    if (length > 0) memcpy(copy.get(), data, length);
    return copy;
}

void onControlTransferComplete(void* context, int32_t status, int32_t actualLength, int32_t,
                               int32_t, uint16_t connectionId) {
    auto* ctx = static_cast<TransferContext*>(context);
    ctx->request.reset();
    if (goneUntouched(status, actualLength)) ctx->reply->payloadLength = 16;
    putStatus(ctx->reply.get(), 8, status);
    putStatus(ctx->reply.get(), 12, actualLength);
    sendReply(connectionId, std::move(ctx->reply));
    delete ctx;
}

void onBulkIntComplete(void* context, int32_t status, int32_t actualLength, int32_t, int32_t,
                       uint16_t connectionId) {
    auto* ctx = static_cast<TransferContext*>(context);
    ctx->request.reset();
    ctx->outBuffer.reset();
    if (goneUntouched(status, actualLength)) {
        ctx->reply->payloadLength = 4;
    } else if (ctx->clearTail) {
        clearUnwritten(ctx->reply.get(), 4, status < 0 ? 0 : actualLength);
    }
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
            request->controlCallback(request->context, kStatusNoDevice, 0, 0, 0,
                                     request->connectionId);
            break;
        case OP_BULK_INT_TRANSFER:
            request->bulkCallback(request->context, kStatusNoDevice, 0, 0, 0,
                                  request->connectionId);
            break;
        case OP_ISO_TRANSFER:
            request->isoCallback(request->context, kStatusNoDevice, 0, 0, 0, request->connectionId);
            break;
        case OP_ALLOC_STREAMS:
        case OP_FREE_STREAMS:
            request->streamsCallback(request->context, kStatusNoDevice, request->connectionId);
            break;
        default:
            request->simpleCallback(kStatusNoDevice, request->context);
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
    uint32_t deviceAddress = 0;
    // The opening of the device's handle the holder check accepted it on.
    uint64_t opening = 0;
};

void onSyncControlComplete(int32_t status, SyncControlRequest* request) {
    request->message.reset();
    // Gone: the status alone, as for a refusal.
    if (status == kStatusNoDevice) request->reply->payloadLength = 4;
    putStatus(request->reply.get(), 0, status);
    sendReply(request->connectionId, std::move(request->reply));
}

void syncControlTransferThread(SyncControlRequest* request) {
    // The call reference is taken here, when the request runs, and held for
    // its ioctls only: requests waiting for a worker must not keep the handle
    // open, as its close (a hand-back, an unmanage) waits for every
    // reference. One whose handle was closed meanwhile is answered -19, even
    // when the handle has been reopened since.
    TransferEngine* e = engine();
    UsbfsHandle::Ref device;
    if (e != nullptr) {
        device = e->acquireHandle(request->deviceAddress, request->connectionId, request->opening);
    }
    if (!device) {
        onSyncControlComplete(kStatusNoDevice, request);
        return;
    }
    const UsbSetup& s = request->setup;
    bool in = (s.bmRequestType & 0x80) != 0;
    void* data = in ? messagePayload(request->reply.get()) + 4 : request->outData;
    int r = device->control(s.bmRequestType, s.bRequest, s.wValue, s.wIndex, data, s.wLength, 500);
    // A USB 3 hub's two halves switch a port's power together.
    if (!in && isPortPowerRequest(s.bmRequestType, s.bRequest, s.wValue)) {
        (void)repeatOnCompanionHub(request->deviceAddress, *device.operator->(), s.bmRequestType,
                                   s.bRequest, s.wValue, s.wIndex, data, s.wLength, 500, &r);
    }
    device.reset();
    onSyncControlComplete(r < 0 ? kStatusFailed : r, request);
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

// The context of an isochronous request. The descriptors (and OUT data) are
// read from the request message, or, with zero copy, from the mapped buffer
// they were copied into; the request's lengths place each packet's slot.
struct IsoContext {
    MessagePtr request;
    TransferBuffer buffer;
    MessagePtr reply;
    const uint8_t* descriptors = nullptr;
    uint32_t packetCount = 0;
    uint32_t dataLength = 0;
    bool in = false;
};

uint32_t descriptorWord(const uint8_t* descriptors, uint32_t packet, uint32_t field) {
    uint32_t v;
    memcpy(&v, descriptors + size_t{kIsoDescriptorSize} * packet + size_t{4} * field, 4);
    return v;
}

// Unpacked IN data: whatever the device did not write reaches the client as
// zeros (the reply's data area may hold a reused buffer's old contents):
// each slot beyond its packet's actual length, and the area behind the last
// slot. Packets that no reaped URB covered have zero results: their whole
// slot is cleared.
void clearUnwrittenSlots(const IsoContext& ctx, uint8_t* data, const uint8_t* results) {
    uint64_t offset = 0;
    for (uint32_t k = 0; k < ctx.packetCount; ++k) {
        const uint32_t length = descriptorWord(ctx.descriptors, k, 0);
        uint32_t actual = descriptorWord(results, k, 1);
        if (actual > length) actual = length;
        memset(data + offset + actual, 0, length - actual);
        offset += length;
    }
    memset(data + offset, 0, ctx.dataLength - offset);
}

// Packed IN data: each packet's received bytes moved right behind the
// previous packet's, in place (the areas may overlap). Returns the bytes
// kept.
uint64_t packReceivedBytes(const IsoContext& ctx, uint8_t* data, const uint8_t* results) {
    uint64_t src = 0;
    uint64_t dst = 0;
    for (uint32_t k = 0; k < ctx.packetCount; ++k) {
        const uint32_t length = descriptorWord(ctx.descriptors, k, 0);
        uint32_t actual = descriptorWord(results, k, 1);
        if (actual > length) actual = length;
        if (dst != src && actual > 0) memmove(data + dst, data + src, actual);
        dst += actual;
        src += length;
    }
    return dst;
}

void onIsoComplete(void* context, int32_t status, int32_t actualLength, int32_t errorCount,
                   int32_t startFrame, uint16_t connectionId) {
    auto* ctx = static_cast<IsoContext*>(context);
    MessageHeader* reply = ctx->reply.get();
    uint8_t* payload = messagePayload(reply);
    const uint8_t* results = payload + kIsoReplyHeaderSize;
    uint8_t* data = payload + kIsoReplyHeaderSize + uint64_t{kIsoDescriptorSize} * ctx->packetCount;
    // A failed transfer is answered unpacked, whichever type was asked for.
    if (status < 0) reply->type = MSG_ISO_TRANSFER_REPLY;
    if (ctx->in && goneUntouched(status, actualLength)) {
        reply->payloadLength = kIsoReplyHeaderSize + kIsoDescriptorSize * ctx->packetCount;
    } else if (ctx->in) {
        if (reply->type == MSG_PACKED_ISO_TRANSFER_REPLY) {
            const uint64_t kept = packReceivedBytes(*ctx, data, results);
            reply->payloadLength = static_cast<uint32_t>(
                kIsoReplyHeaderSize + uint64_t{kIsoDescriptorSize} * ctx->packetCount + kept);
        } else {
            clearUnwrittenSlots(*ctx, data, results);
        }
    }
    putStatus(reply, 0, status < 0 ? status : actualLength);
    putStatus(reply, 4, errorCount);
    putStatus(reply, 8, startFrame);
    ctx->request.reset();
    ctx->buffer.reset();
    sendReply(connectionId, std::move(ctx->reply));
    delete ctx;
}

// Types 36 and 77, answered 37 and 76.
void submitIsoTransfer(uint16_t connectionId, MessagePtr& message, uint8_t replyType) {
    const MessageHeader* m = message.get();
    IsoTransferFields f;
    if (parseIsoTransfer(messagePayload(m), m->payloadLength, &f) < 0) {
        refuse(connectionId, m, -EINVAL);
        return;
    }
    if (acceptedOpening(connectionId, m->deviceAddress) == 0) {
        refuse(connectionId, m, kStatusNoDevice, f.packetCount);
        return;
    }
    const ZeroCopySettings z = zeroCopySettings();
    auto* ctx = new IsoContext;
    ctx->packetCount = f.packetCount;
    ctx->dataLength = f.in ? f.dataLength : 0;
    ctx->in = f.in;
    const size_t descriptorBytes = size_t{kIsoDescriptorSize} * f.packetCount;
    auto* request = new DeviceRequest;
    // OUT data goes to the device from a mapped copy when zero copy is on
    // (descriptors first, as the request has them). IN descriptors are only
    // copied into the URBs: a mapping would buy nothing for them.
    if (!f.in) {
        ctx->buffer = mappedCopy(z.enableIso, m->deviceAddress, f.endpoint, f.descriptors,
                                 descriptorBytes + f.dataLength);
    }
    if (ctx->buffer) {
        ctx->descriptors = ctx->buffer.data();
        request->isoOutData = ctx->buffer.data() + descriptorBytes;
    } else {
        ctx->descriptors = f.descriptors;
        request->isoOutData = f.outData;
    }
    // Results, and the data area of IN, are cleared by the callback (only
    // the status words and results here): the device writes most of it.
    ctx->reply = replyForFill(z.enableIso, z.minIso, m, replyType, f.endpoint, f.replyPayload,
                              static_cast<uint32_t>(kIsoReplyHeaderSize + descriptorBytes));
    request->op = OP_ISO_TRANSFER;
    request->deviceAddress = m->deviceAddress;
    request->endpoint = f.endpoint & 0xff;
    request->context = ctx;
    request->connectionId = connectionId;
    request->isoPacketCount = static_cast<uint16_t>(f.packetCount);
    request->isoDataLength = f.dataLength;
    uint8_t* replyPayload = messagePayload(ctx->reply.get());
    request->isoPacketResults = replyPayload + kIsoReplyHeaderSize;
    request->isoInData = f.in ? replyPayload + kIsoReplyHeaderSize + descriptorBytes : nullptr;
    request->isoDescriptors = ctx->descriptors;
    request->isoCallback = onIsoComplete;
    // The descriptors (and without zero copy the OUT data) stay in the
    // request message until the callback.
    if (!ctx->buffer) ctx->request = std::move(message);
    queueForHolder(request, connectionId);
}

}  // namespace

void handleIsoTransferRequest(uint16_t connectionId, MessagePtr& message) {
    submitIsoTransfer(connectionId, message, MSG_ISO_TRANSFER_REPLY);
}

void handlePackedIsoTransferRequest(uint16_t connectionId, MessagePtr& message) {
    submitIsoTransfer(connectionId, message, MSG_PACKED_ISO_TRANSFER_REPLY);
}

void handleControlTransferRequest(uint16_t connectionId, MessagePtr& message) {
    const MessageHeader* m = message.get();
    ControlTransferFields f;
    if (parseControlTransfer(messagePayload(m), m->payloadLength, &f) < 0) {
        refuse(connectionId, m, -EINVAL);
        return;
    }
    if (acceptedOpening(connectionId, m->deviceAddress) == 0) {
        refuse(connectionId, m, kStatusNoDevice);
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
    const uint64_t opening = acceptedOpening(connectionId, m->deviceAddress);
    if (opening == 0) {
        refuse(connectionId, m, kStatusNoDevice);
        return;
    }
    auto request = std::make_shared<SyncControlRequest>();
    request->setup = f.setup;
    request->reply = MessagePtr(allocReply(m, MSG_SYNC_CONTROL_TRANSFER_REPLY, f.replyPayload));
    request->connectionId = connectionId;
    request->deviceAddress = m->deviceAddress;
    request->opening = opening;
    if (!f.in) {
        request->outData = const_cast<uint8_t*>(f.outData);
        request->message = std::move(message);
    }
    if (controlTransferPool().submit([request] { syncControlTransferThread(request.get()); }) !=
        1) {
        // Refused (and logged) by the pool: answered at once.
        onSyncControlComplete(-ENOMEM, request.get());
    }
}

void handleBulkIntTransferRequest(uint16_t connectionId, MessagePtr& message) {
    const MessageHeader* m = message.get();
    BulkTransferFields f;
    if (parseBulkTransfer(messagePayload(m), m->payloadLength, &f) < 0 ||
        !bulkOrInterrupt(m->type, f.typeWord)) {
        refuse(connectionId, m, -EINVAL);
        return;
    }
    if (acceptedOpening(connectionId, m->deviceAddress) == 0) {
        refuse(connectionId, m, kStatusNoDevice);
        return;
    }
    auto* ctx = new TransferContext;
    auto* request = new DeviceRequest;
    const ZeroCopySettings z = zeroCopySettings();
    const bool zeroCopy = z.enableBulkInt;
    if (f.in) {
        ctx->reply = replyForFill(zeroCopy, z.minBulkInt, m, MSG_BULK_INT_TRANSFER_REPLY,
                                  f.endpoint, f.replyPayload, 4);
        ctx->clearTail = true;
    } else {
        ctx->reply = MessagePtr(allocReply(m, MSG_BULK_INT_TRANSFER_REPLY, f.replyPayload));
        ctx->outBuffer = mappedCopy(zeroCopy, m->deviceAddress, f.endpoint, f.outData, f.length);
        if (ctx->outBuffer) {
            request->bulkOutData = ctx->outBuffer.data();
        } else {
            // The URBs send straight from the request's payload.
            ctx->request = std::move(message);
            request->bulkOutData = f.outData;
        }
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

void MappedReplies::releaseMessage(MessageHeader* message) {
    if (TransferEngine* e = engine_->load(std::memory_order_acquire)) {
        e->zeroCopy().releaseAt(messageBlock(message));
    }
}

void registerTransferHandlers(DispatchTable& table, TransferRequestContext* context) {
    gContext.store(context, std::memory_order_release);
    table.setNeverWaiting(MSG_CONTROL_TRANSFER, handleControlTransferRequest);
    table[MSG_SYNC_CONTROL_TRANSFER] = handleSyncControlTransferRequest;
    table.setNeverWaiting(MSG_BULK_INT_TRANSFER, handleBulkIntTransferRequest);
    table.setNeverWaiting(MSG_BULK_STREAM_TRANSFER, handleBulkIntTransferRequest);
    table.setNeverWaiting(MSG_ISO_TRANSFER, handleIsoTransferRequest);
    table.setNeverWaiting(MSG_PACKED_ISO_TRANSFER, handlePackedIsoTransferRequest);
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
