#include "server/transfer_requests.h"

#include <linux/usbdevice_fs.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "core/little_endian.h"
#include "core/thread_group.h"
#include "core/wire_status.h"
#include "devices/hub_ports.h"
#include "net/connection_list.h"
#include "server/iso_packing.h"
#include "server/reply_layout.h"
#include "server/request_codec.h"
#include "transfer/transfer_engine.h"
#include "transfer/urb_builder.h"
#include "transfer/zero_copy_buffers.h"

namespace kestrun {

namespace {

// A status word: a negative status in the wire's errno numbers.
void putStatus(MessageHeader* reply, size_t offset, int32_t status) {
    putLe32(messagePayload(reply) + offset, static_cast<uint32_t>(wireStatus(status)));
}
// A length or count word.
void putWord(MessageHeader* reply, size_t offset, int32_t value) {
    putLe32(messagePayload(reply) + offset, static_cast<uint32_t>(value));
}

// A refused request's answer: its reply type with the status and no data,
// whatever the request asked to receive. 14 keeps the setup packet when the
// request carried one; 37 and 76 are answered 37 with the three status words
// and, when the request's packets are known, their results (all zero).
void refuse(const TransferRequests& t, uint16_t connectionId, const MessageHeader* m,
            int32_t status, uint32_t packetCount = 0) {
    uint8_t type = replyTypeFor(m->type);
    if (type == MSG_CONTROL_TRANSFER_REPLY) {
        MessagePtr reply(allocReply(m, type, kControlReplyData));
        if (m->payloadLength.get() >= 16) {
            memcpy(messagePayload(reply.get()) + kControlReplySetup, messagePayload(m) + 8, 8);
        }
        putStatus(reply.get(), kControlReplyStatus, status);
        t.sendReply(connectionId, std::move(reply));
        return;
    }
    if (type == MSG_ISO_TRANSFER_REPLY || type == MSG_PACKED_ISO_TRANSFER_REPLY) {
        // Unpacked, as every failed isochronous transfer.
        MessagePtr reply(allocReply(m, MSG_ISO_TRANSFER_REPLY,
                                    kIsoReplyHeaderSize + kIsoDescriptorSize * packetCount));
        putStatus(reply.get(), kIsoReplyStatus, status);
        t.sendReply(connectionId, std::move(reply));
        return;
    }
    MessagePtr reply(allocReply(m, type, kStatusReplySize));
    putStatus(reply.get(), kStatusReplyStatus, status);
    t.sendReply(connectionId, std::move(reply));
}

// The holder check, made before anything is prepared, so that a request the
// device would refuse costs no more than its answer: 0 when refused (not the
// holder, the device not managed or its handle closed), else the opening of
// the device's handle it was accepted on. The engine checks the holder again
// when the request is handed over.
uint64_t acceptedOpening(const TransferRequests& t, uint16_t connectionId, uint32_t deviceAddress) {
    if (connectionId == 0) return 0;
    return t.engine().openingHeldBy(deviceAddress, connectionId);
}

// The same check for a request handed to the device's worker: the device,
// held from the check until the request is handed over with it, so that it
// is not looked up again.
TransferEngine::HeldDevice heldDevice(TransferEngine& e, uint16_t connectionId,
                                      uint32_t deviceAddress) {
    if (connectionId == 0) return {};
    return e.holdDevice(deviceAddress, connectionId);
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

// Below this many bytes to clear a reply's data area is cleared in place;
// from here on, when the device wrote less than it left, the written part
// moves to memory the kernel gives zeroed instead: a failed or cancelled IN
// of megabytes is answered without touching its zeros.
constexpr uint32_t kZeroedCopyBytes = 256 << 10;

// Zeros the IN data a transfer did not write (all of it for a failure), at
// no more cost than the smaller of the written and the unwritten part.
void clearUnwritten(const TransferRequests& t, MessagePtr& reply, uint32_t dataOffset,
                    int32_t actualLength) {
    const uint32_t area = reply->payloadLength.get() - dataOffset;
    uint32_t written = actualLength > 0 ? static_cast<uint32_t>(actualLength) : 0;
    if (written > area) written = area;
    const uint32_t unwritten = area - written;
    if (unwritten >= kZeroedCopyBytes && written < unwritten) {
        MessagePtr zeroed = t.zeroedCopy(reply.get(), dataOffset + written);
        if (zeroed) {
            reply = std::move(zeroed);
            return;
        }
    }
    memset(messagePayload(reply.get()) + dataOffset + written, 0, unwritten);
}

// The completion of a control or bulk request: for OUT the request message
// itself, whose payload the URBs send from (or, with zero copy, the mapped
// buffer the data was copied into), and the reply. The request is released
// before the reply leaves: its URBs are done by then.
struct TransferContext : RequestCompletion {
    const TransferRequests* owner = nullptr;
    MessagePtr request;
    TransferBuffer outBuffer;
    MessagePtr reply;
    uint16_t connectionId = 0;
    bool clearTail = false;  // an IN reply whose data area was not zeroed
};

// A reply in a mapped buffer for the device's endpoint when zero copy is on
// and the block is not below minimum; else a heap block. Only the header and
// the first zeroedBytes of the payload are cleared either way.
MessagePtr replyForFill(TransferRequests& t, bool zeroCopy, int32_t minimum,
                        const MessageHeader* request, uint8_t type, uint32_t endpoint,
                        uint32_t payloadLength, uint32_t zeroedBytes) {
    if (zeroCopy) {
        const size_t block = kFrameReserve + kMessageHeaderSize + size_t{payloadLength};
        TransferBuffer b = t.engine().zeroCopy().allocTransferBuffer(
            request->deviceAddress.get(), endpoint & 0xff, block,
            minimum > 0 ? static_cast<size_t>(minimum) : 0);
        if (b) {
            return MessagePtr(placeReply(b.keepInUse(), request, type, payloadLength, zeroedBytes),
                              &t.mappedReplies());
        }
    }
    return MessagePtr(allocReplyForFill(request, type, payloadLength, zeroedBytes));
}

// A mapped buffer holding a copy of length bytes from data, when zero copy
// is on and the device allows it; else empty (the caller sends from the
// request message).
TransferBuffer mappedCopy(const TransferRequests& t, bool zeroCopy, uint32_t deviceAddress,
                          uint32_t endpoint, const uint8_t* data, size_t length) {
    if (!zeroCopy) return {};
    TransferBuffer b =
        t.engine().zeroCopy().allocTransferBuffer(deviceAddress, endpoint & 0xff, length, 0);
    if (b && length > 0) memcpy(b.data(), data, length);
    return b;
}

// The engine's zero-copy settings (all off until the server configures it).
ZeroCopySettings zeroCopySettings(const TransferRequests& t) {
    return t.engine().zeroCopy().settings();
}

struct ControlTransferReply final : TransferContext {
    void requestDone(const TransferResult& r) override {
        request.reset();
        if (goneUntouched(r.status, r.actualLength)) reply->payloadLength.set(kControlReplyData);
        putStatus(reply.get(), kControlReplyStatus, r.status);
        putWord(reply.get(), kControlReplyActualLength, r.actualLength);
        owner->sendReply(connectionId, std::move(reply));
        delete this;
    }
};

struct BulkIntTransferReply final : TransferContext {
    void requestDone(const TransferResult& r) override {
        request.reset();
        outBuffer.reset();
        if (goneUntouched(r.status, r.actualLength)) {
            reply->payloadLength.set(kTransferReplyData);
        } else if (clearTail) {
            const int32_t written = r.status < 0 ? 0 : r.actualLength;
            // Clearing what the device did not write is the one cost of a
            // reply worth sparing a connection that is gone; a whole reply
            // is only sent, and dropped there.
            if (written < static_cast<int64_t>(reply->payloadLength.get() - kTransferReplyData) &&
                !owner->replyReaches(connectionId)) {
                delete this;
                return;
            }
            clearUnwritten(*owner, reply, kTransferReplyData, written);
        }
        putStatus(reply.get(), kTransferReplyStatus, r.status < 0 ? r.status : r.actualLength);
        owner->sendReply(connectionId, std::move(reply));
        delete this;
    }
};

// The OUT data stays in the request message, which the request keeps.
struct SyncControlRequest {
    const TransferRequests* owner = nullptr;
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
    if (status == kStatusNoDevice) request->reply->payloadLength.set(kTransferReplyData);
    putStatus(request->reply.get(), kTransferReplyStatus, status);
    request->owner->sendReply(request->connectionId, std::move(request->reply));
}

void syncControlTransferThread(SyncControlRequest* request) {
    // The call reference is taken here, when the request runs, and held for
    // its ioctls only: requests waiting for a worker must not keep the handle
    // open, as its close (a hand-back, an unmanage) waits for every
    // reference. One whose handle was closed meanwhile is answered -19, even
    // when the handle has been reopened since.
    UsbfsHandle::Ref device = request->owner->engine().acquireHandle(
        request->deviceAddress, request->connectionId, request->opening);
    if (!device) {
        onSyncControlComplete(kStatusNoDevice, request);
        return;
    }
    const UsbSetup& s = request->setup;
    bool in = (s.bmRequestType & 0x80) != 0;
    void* data = in ? messagePayload(request->reply.get()) + kTransferReplyData : request->outData;
    int r = device->control(s.bmRequestType, s.bRequest, s.wValue, s.wIndex, data, s.wLength, 500);
    // A USB 3 hub's two halves switch a port's power together.
    if (!in && isPortPowerRequest(s.bmRequestType, s.bRequest, s.wValue)) {
        (void)request->owner->hubPorts().repeatOnCompanionHub(
            request->deviceAddress, *device.operator->(), s.bmRequestType, s.bRequest, s.wValue,
            s.wIndex, data, s.wLength, 500, &r);
    }
    device.reset();
    onSyncControlComplete(r < 0 ? kStatusFailed : r, request);
}

// The completion of an isochronous request. The descriptors (and OUT data)
// are read from the request message, or, with zero copy, from the mapped
// buffer they were copied into; the request's lengths place each packet's
// slot.
struct IsoContext final : RequestCompletion {
    void requestDone(const TransferResult& r) override;
    const TransferRequests* owner = nullptr;
    uint16_t connectionId = 0;
    MessagePtr request;
    TransferBuffer buffer;
    MessagePtr reply;
    const uint8_t* descriptors = nullptr;
    uint32_t packetCount = 0;
    uint32_t dataLength = 0;
    bool in = false;
};

void IsoContext::requestDone(const TransferResult& r) {
    // A failed IN clears its whole data area: not for a connection that is
    // gone. Other replies are only sent, and dropped there.
    if (in && r.status < 0 && !goneUntouched(r.status, r.actualLength) &&
        !owner->replyReaches(connectionId)) {
        delete this;
        return;
    }
    IsoContext* ctx = this;
    const int32_t status = r.status;
    const int32_t actualLength = r.actualLength;
    MessageHeader* reply = ctx->reply.get();
    uint8_t* payload = messagePayload(reply);
    const uint8_t* results = payload + kIsoReplyHeaderSize;
    uint8_t* data = payload + kIsoReplyHeaderSize + uint64_t{kIsoDescriptorSize} * ctx->packetCount;
    // A failed transfer is answered unpacked, whichever type was asked for.
    if (status < 0) reply->type = MSG_ISO_TRANSFER_REPLY;
    if (ctx->in && goneUntouched(status, actualLength)) {
        reply->payloadLength.set(kIsoReplyHeaderSize + kIsoDescriptorSize * ctx->packetCount);
    } else if (ctx->in) {
        if (reply->type == MSG_PACKED_ISO_TRANSFER_REPLY) {
            const uint64_t kept =
                packReceivedBytes(ctx->descriptors, results, ctx->packetCount, data);
            reply->payloadLength.set(static_cast<uint32_t>(
                kIsoReplyHeaderSize + uint64_t{kIsoDescriptorSize} * ctx->packetCount + kept));
        } else {
            clearUnwrittenSlots(ctx->descriptors, results, ctx->packetCount, ctx->dataLength, data);
        }
    }
    putStatus(reply, kIsoReplyStatus, status < 0 ? status : actualLength);
    putWord(reply, kIsoReplyErrorCount, r.errorCount);
    putWord(reply, kIsoReplyStartFrame, r.startFrame);
    ctx->request.reset();
    ctx->buffer.reset();
    owner->sendReply(connectionId, std::move(ctx->reply));
    delete this;
}

// Types 36 and 77, answered 37 and 76.
void submitIsoTransfer(TransferRequests& t, uint16_t connectionId, MessagePtr& message,
                       uint8_t replyType) {
    const MessageHeader* m = message.get();
    IsoTransferFields f;
    if (parseIsoTransfer(messagePayload(m), m->payloadLength.get(), &f) < 0) {
        refuse(t, connectionId, m, -EINVAL);
        return;
    }
    TransferEngine::HeldDevice device =
        heldDevice(t.engine(), connectionId, m->deviceAddress.get());
    if (!device) {
        refuse(t, connectionId, m, kStatusNoDevice, f.packetCount);
        return;
    }
    const ZeroCopySettings z = zeroCopySettings(t);
    auto* ctx = new IsoContext;
    ctx->owner = &t;
    ctx->connectionId = connectionId;
    ctx->packetCount = f.packetCount;
    ctx->dataLength = f.in ? f.dataLength : 0;
    ctx->in = f.in;
    const size_t descriptorBytes = size_t{kIsoDescriptorSize} * f.packetCount;
    IsoTransferRequest request;
    // OUT data goes to the device from a mapped copy when zero copy is on
    // (descriptors first, as the request has them). IN descriptors are only
    // copied into the URBs: a mapping would buy nothing for them.
    if (!f.in) {
        ctx->buffer = mappedCopy(t, z.enableIso, m->deviceAddress.get(), f.endpoint, f.descriptors,
                                 descriptorBytes + f.dataLength);
    }
    if (ctx->buffer) {
        ctx->descriptors = ctx->buffer.data();
        request.outData = ctx->buffer.data() + descriptorBytes;
    } else {
        ctx->descriptors = f.descriptors;
        request.outData = f.outData;
    }
    // Results, and the data area of IN, are cleared by the callback (only
    // the status words and results here): the device writes most of it.
    ctx->reply = replyForFill(t, z.enableIso, z.minIso, m, replyType, f.endpoint, f.replyPayload,
                              static_cast<uint32_t>(kIsoReplyHeaderSize + descriptorBytes));
    request.endpoint = f.endpoint & 0xff;
    request.packetCount = static_cast<uint16_t>(f.packetCount);
    request.dataLength = f.dataLength;
    uint8_t* replyPayload = messagePayload(ctx->reply.get());
    request.packetResults = replyPayload + kIsoReplyHeaderSize;
    request.inData = f.in ? replyPayload + kIsoReplyHeaderSize + descriptorBytes : nullptr;
    request.descriptors = ctx->descriptors;
    // The descriptors (and without zero copy the OUT data) stay in the
    // request message until the completion.
    if (!ctx->buffer) ctx->request = std::move(message);
    t.engine().queueDeviceRequest(std::move(device), new DeviceRequest(request, *ctx));
}

}  // namespace

void TransferRequests::handleIsoTransferRequest(uint16_t connectionId, MessagePtr& message) {
    submitIsoTransfer(*this, connectionId, message, MSG_ISO_TRANSFER_REPLY);
}

void TransferRequests::handlePackedIsoTransferRequest(uint16_t connectionId, MessagePtr& message) {
    submitIsoTransfer(*this, connectionId, message, MSG_PACKED_ISO_TRANSFER_REPLY);
}

void TransferRequests::handleControlTransferRequest(uint16_t connectionId, MessagePtr& message) {
    const MessageHeader* m = message.get();
    ControlTransferFields f;
    if (parseControlTransfer(messagePayload(m), m->payloadLength.get(), &f) < 0) {
        refuse(*this, connectionId, m, -EINVAL);
        return;
    }
    TransferEngine::HeldDevice device = heldDevice(engine_, connectionId, m->deviceAddress.get());
    if (!device) {
        refuse(*this, connectionId, m, kStatusNoDevice);
        return;
    }
    auto* ctx = new ControlTransferReply;
    ctx->owner = this;
    ctx->connectionId = connectionId;
    ctx->reply = MessagePtr(allocReply(m, MSG_CONTROL_TRANSFER_REPLY, f.replyPayload));
    memcpy(messagePayload(ctx->reply.get()) + kControlReplySetup, f.setupBytes, 8);
    ControlTransferRequest request;
    if (!f.in) {
        // The setup packet and the OUT data lie together in the payload:
        // the URB is sent from there.
        ctx->request = std::move(message);
        request.outData = f.outData;
        request.outPacket = const_cast<uint8_t*>(f.setupBytes);
    }
    request.endpoint = f.endpoint & 0xff;
    request.flags = f.flags;
    request.setup = f.setup;
    request.inData = messagePayload(ctx->reply.get()) + kControlReplyData;
    engine_.queueDeviceRequest(std::move(device), new DeviceRequest(request, *ctx));
}

void TransferRequests::handleSyncControlTransferRequest(uint16_t connectionId,
                                                        MessagePtr& message) {
    const MessageHeader* m = message.get();
    SyncControlFields f;
    if (parseSyncControlTransfer(messagePayload(m), m->payloadLength.get(), &f) < 0) {
        refuse(*this, connectionId, m, -EINVAL);
        return;
    }
    const uint64_t opening = acceptedOpening(*this, connectionId, m->deviceAddress.get());
    if (opening == 0) {
        refuse(*this, connectionId, m, kStatusNoDevice);
        return;
    }
    auto request = std::make_shared<SyncControlRequest>();
    request->owner = this;
    request->setup = f.setup;
    request->reply = MessagePtr(allocReply(m, MSG_SYNC_CONTROL_TRANSFER_REPLY, f.replyPayload));
    request->connectionId = connectionId;
    request->deviceAddress = m->deviceAddress.get();
    request->opening = opening;
    if (!f.in) {
        request->outData = const_cast<uint8_t*>(f.outData);
        request->message = std::move(message);
    }
    // Refused by the pool (its share of the queue taken), or pushed out of it
    // later by another connection's: answered as a failed request, at once.
    auto failed = [request] { onSyncControlComplete(kStatusFailed, request.get()); };
    if (controlTransfers_.submit(
            connectionId, [request] { syncControlTransferThread(request.get()); }, failed) != 1) {
        failed();
    }
}

void TransferRequests::handleBulkIntTransferRequest(uint16_t connectionId, MessagePtr& message) {
    const MessageHeader* m = message.get();
    BulkTransferFields f;
    if (parseBulkTransfer(messagePayload(m), m->payloadLength.get(), &f) < 0 ||
        !bulkOrInterrupt(m->type, f.typeWord)) {
        refuse(*this, connectionId, m, -EINVAL);
        return;
    }
    TransferEngine::HeldDevice device = heldDevice(engine_, connectionId, m->deviceAddress.get());
    if (!device) {
        refuse(*this, connectionId, m, kStatusNoDevice);
        return;
    }
    auto* ctx = new BulkIntTransferReply;
    ctx->owner = this;
    ctx->connectionId = connectionId;
    BulkIntTransferRequest request;
    const ZeroCopySettings z = zeroCopySettings(*this);
    const bool zeroCopy = z.enableBulkInt;
    if (f.in) {
        ctx->reply = replyForFill(*this, zeroCopy, z.minBulkInt, m, MSG_BULK_INT_TRANSFER_REPLY,
                                  f.endpoint, f.replyPayload, kTransferReplyData);
        ctx->clearTail = true;
    } else {
        ctx->reply = MessagePtr(allocReply(m, MSG_BULK_INT_TRANSFER_REPLY, f.replyPayload));
        ctx->outBuffer =
            mappedCopy(*this, zeroCopy, m->deviceAddress.get(), f.endpoint, f.outData, f.length);
        if (ctx->outBuffer) {
            request.outData = ctx->outBuffer.data();
        } else {
            // The URBs send straight from the request's payload.
            ctx->request = std::move(message);
            request.outData = f.outData;
        }
    }
    request.endpoint = f.endpoint & 0xff;
    request.flags = f.flags;
    request.urbType = static_cast<uint8_t>(f.typeWord);
    request.length = f.length;
    request.inData = messagePayload(ctx->reply.get()) + kTransferReplyData;
    request.streamId = m->type == MSG_BULK_STREAM_TRANSFER ? f.typeWord : 0;
    engine_.queueDeviceRequest(std::move(device), new DeviceRequest(request, *ctx));
}

void TransferRequests::MappedReplies::releaseMessage(MessageHeader* m) {
    owner_.engine().zeroCopy().releaseAt(messageBlock(m));
}

namespace {

// An anonymous mapping holding a message: its length, then the block.
constexpr size_t kZeroedPrefix = 16;

}  // namespace

MessagePtr TransferRequests::zeroedCopy(const MessageHeader* m, uint32_t keptBytes) const {
    const size_t length =
        kZeroedPrefix + kFrameReserve + kMessageHeaderSize + size_t{m->payloadLength.get()};
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return {};
    auto* base = static_cast<uint8_t*>(p);
    memcpy(base, &length, sizeof length);
    auto* copy = reinterpret_cast<MessageHeader*>(base + kZeroedPrefix + kFrameReserve);
    const uint32_t kept = keptBytes < m->payloadLength.get() ? keptBytes : m->payloadLength.get();
    memcpy(copy, m, kMessageHeaderSize + size_t{kept});
    return MessagePtr(copy, &zeroedReplies_);
}

void TransferRequests::ZeroedReplies::releaseMessage(MessageHeader* m) {
    uint8_t* base = messageBlock(m) - kZeroedPrefix;
    size_t length = 0;
    memcpy(&length, base, sizeof length);
    ::munmap(base, length);
}

TransferRequests::TransferRequests(TransferEngine& engine, ConnectionList* connections,
                                   ThreadGroup& controlTransfers, HubPorts& ports,
                                   ReplySink replySink)
    : engine_(engine),
      ports_(ports),
      replies_{replySink, connections},
      controlTransfers_(controlTransfers) {}

void ReplyRoute::send(uint16_t connectionId, MessagePtr reply) const {
    if (sink != nullptr) {
        sink(connectionId, std::move(reply));
    } else if (connections != nullptr) {
        connections->sendMessage(connectionId, std::move(reply));
    }
}

bool ReplyRoute::reaches(uint16_t connectionId) const {
    if (sink != nullptr) return true;
    return connections != nullptr && connections->takesMessages(connectionId);
}

void TransferRequests::sendReply(uint16_t connectionId, MessagePtr reply) const {
    replies_.send(connectionId, std::move(reply));
}

void TransferRequests::registerHandlers(DispatchTable& table) {
    using T = TransferRequests;
    table.setNeverWaiting<&T::handleControlTransferRequest>(MSG_CONTROL_TRANSFER, *this);
    table.set<&T::handleSyncControlTransferRequest>(MSG_SYNC_CONTROL_TRANSFER, *this);
    table.setNeverWaiting<&T::handleBulkIntTransferRequest>(MSG_BULK_INT_TRANSFER, *this);
    table.setNeverWaiting<&T::handleBulkIntTransferRequest>(MSG_BULK_STREAM_TRANSFER, *this);
    table.setNeverWaiting<&T::handleIsoTransferRequest>(MSG_ISO_TRANSFER, *this);
    table.setNeverWaiting<&T::handlePackedIsoTransferRequest>(MSG_PACKED_ISO_TRANSFER, *this);
}

}  // namespace kestrun
