// The device worker "op%u": carries out requests one at a time, in queue
// order. Device operations run here synchronously; transfers are split into
// URBs and submitted, and the worker moves on without waiting for them.
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "core/log.h"
#include "core/wire_status.h"
#include "transfer/iso_descriptors.h"
#include "transfer/transfer_engine.h"

namespace kestrun {
namespace {

constexpr int32_t kNoOperations = -ENOSYS;

}  // namespace

void TransferEngine::deviceWorkerThread(DeviceTransferState* device) {
    std::vector<UrbShape> shapes;
    for (;;) {
        DeviceRequest* request = device->requestQueue.pop();
        if (request == nullptr) return;
        device->requestQueue.beginRun();
        runRequest(*device, *request, shapes);
        delete request;
        device->lastRequestTimeNs.store(monotonicNowNs());
        device->requestQueue.endRun();
    }
}

bool TransferEngine::submitsOnly(const DeviceRequest& request) {
    // Synchronous device operations, and the control requests done by
    // ioctl, stay on the worker: they may take long, and some of them
    // reach other devices' state.
    switch (request.op()) {
        case DeviceOp::kBulkIntTransfer:
            return true;
        case DeviceOp::kControlTransfer:
            return controlIoctlFor(request.as<ControlTransferRequest>().setup) ==
                   ControlIoctl::kNone;
        case DeviceOp::kClearHalt:
        case DeviceOp::kAbortEndpoint:
        case DeviceOp::kResetEndpoint:
        case DeviceOp::kResetDevice:
        case DeviceOp::kResetAndRestore:
        case DeviceOp::kAllocStreams:
        case DeviceOp::kFreeStreams:
        case DeviceOp::kFullEndpointReset:
        case DeviceOp::kIsoTransfer:
            return false;
    }
    return false;
}

void TransferEngine::runInline(DeviceTransferState& device, DeviceRequest* request,
                               UsbfsHandle::Ref held) {
    // Each handing-over thread keeps its own vector, as the worker does.
    thread_local std::vector<UrbShape> shapes;
    runRequest(device, *request, shapes, held ? &held : nullptr);
    delete request;
    device.lastRequestTimeNs.store(monotonicNowNs());
    device.requestQueue.endInline();
}

void TransferEngine::runRequest(DeviceTransferState& device, DeviceRequest& request,
                                std::vector<UrbShape>& shapes, UsbfsHandle::Ref* held) {
    auto done = [&](int32_t status) { request.completion.requestDone({status, 0, 0, 0}); };
    // The low 8 bits of an endpoint word.
    auto ep = [](uint32_t endpoint) { return static_cast<uint8_t>(endpoint & 0xff); };
    switch (request.op()) {
        case DeviceOp::kClearHalt: {
            const uint32_t endpoint = request.as<ClearHaltRequest>().endpoint;
            done(operations_ ? operations_->clearHaltOp(device, ep(endpoint)) : kNoOperations);
            return;
        }
        case DeviceOp::kAbortEndpoint:
            done(abortEndpoint(device, request.as<AbortEndpointRequest>().endpoint));
            return;
        case DeviceOp::kResetEndpoint: {
            const uint32_t endpoint = request.as<ResetEndpointRequest>().endpoint;
            done(operations_ ? operations_->resetEndpoint(device, ep(endpoint)) : kNoOperations);
            return;
        }
        case DeviceOp::kResetDevice:
            done(operations_ ? operations_->resetDevice(device) : kNoOperations);
            return;
        case DeviceOp::kResetAndRestore:
            done(resetAndRestore(device, request.as<ResetAndRestoreRequest>()));
            return;
        case DeviceOp::kAllocStreams:
            done(streamsOp(device, request.as<AllocStreamsRequest>(), true));
            return;
        case DeviceOp::kFreeStreams:
            done(streamsOp(device, request.as<FreeStreamsRequest>(), false));
            return;
        case DeviceOp::kFullEndpointReset: {
            const uint32_t endpoint = request.as<FullEndpointResetRequest>().endpoint;
            // Results ignored: the client asked for a clean endpoint, not a report.
            abortEndpoint(device, endpoint);
            if (operations_ != nullptr) {
                (void)operations_->resetEndpoint(device, ep(endpoint));
                (void)operations_->clearHaltOp(device, ep(endpoint));
            }
            done(0);
            return;
        }
        case DeviceOp::kBulkIntTransfer:
        case DeviceOp::kIsoTransfer:
        case DeviceOp::kControlTransfer:
            runTransfer(device, request, shapes, held);
            return;
    }
}

int32_t TransferEngine::resetAndRestore(DeviceTransferState& device,
                                        const ResetAndRestoreRequest& request) {
    if (operations_ == nullptr) return kNoOperations;
    int32_t status = operations_->resetDevice(device);
    if (status == 0 && request.configuration != 0) {
        status = operations_->syncSetConfig(device, request.configuration);
    }
    if (status == 0 && request.interfaceCount != 0) {
        for (unsigned i = 0; i < request.interfaceCount && i < 16; ++i) {
            int r = device.handle.call(
                [&](Usbfs& u) { return u.setInterface(i, request.altSettings[i]); });
            if (r < 0) {
                status = r;
                break;
            }
        }
    }
    return status;
}

int32_t TransferEngine::streamsOp(DeviceTransferState& device, const StreamsRequest& request,
                                  bool alloc) {
    const size_t count = request.endpointCount;
    auto block = std::make_unique<unsigned char[]>(sizeof(usbdevfs_streams) + count);
    auto* streams = reinterpret_cast<usbdevfs_streams*>(block.get());
    streams->num_streams = alloc ? request.streamCount : 0;
    streams->num_eps = request.endpointCount;
    if (count > 0 && request.endpoints != nullptr) {
        memcpy(streams->eps, request.endpoints.get(), count);
    }
    UsbfsHandle::Ref ref = device.handle.acquire();
    if (!ref) return kStatusNoDevice;
    int r = alloc ? ref->allocStreams(streams) : ref->freeStreams(streams);
    // The client sees the system call's own result: a count, 0, or -1.
    return r < 0 ? kStatusFailed : r;
}

void TransferEngine::runTransfer(DeviceTransferState& device, const DeviceRequest& request,
                                 std::vector<UrbShape>& shapes, UsbfsHandle::Ref* held) {
    ControlIoctl ioctlKind = ControlIoctl::kNone;
    bool isOut = false;
    uint8_t* inData = nullptr;
    uint8_t* packetResults = nullptr;
    if (const auto* bulk = std::get_if<BulkIntTransferRequest>(&request.kind)) {
        isOut = (bulk->endpoint & 0x80) == 0;
        inData = bulk->inData;
        bulkUrbShapes(*bulk, settings_.limits.urbSizeLimit, &shapes);
    } else if (const auto* iso = std::get_if<IsoTransferRequest>(&request.kind)) {
        isOut = (iso->endpoint & 0x80) == 0;
        inData = iso->inData;
        packetResults = iso->packetResults;
        int overflowLines = 0;
        isoUrbShapes(*iso, settings_.limits.isoUrbSizeLimit, &overflowLines, &shapes);
        for (int i = 0; i < overflowLines; ++i) {
            logRepeated(LOG_ERR, deviceSource(device.deviceAddress),
                        "This server wont support > 128 frames for iso (np=%d)", iso->packetCount);
        }
    } else {
        const auto& control = request.as<ControlTransferRequest>();
        isOut = (control.setup.bmRequestType & 0x80) == 0;
        inData = control.inData;
        ioctlKind = controlIoctlFor(control.setup);
        if (ioctlKind != ControlIoctl::kNone) {
            shapes.clear();
        } else {
            controlUrbShapes(control, settings_.limits.urbSizeLimit, &shapes);
        }
    }

    CompletionItem* item = newTransfer(shapes.data(), shapes.size());
    item->completion = &request.completion;
    item->deviceAddress = device.deviceAddress;
    item->isOut = isOut;
    if (!isOut) item->inData = inData;
    item->packetResults = packetResults;
    if (ioctlKind != ControlIoctl::kNone) {
        runControlIoctl(device, request.as<ControlTransferRequest>(), item, ioctlKind);
        return;
    }
    // Nobody would reap what is submitted without a reaper. A held reference
    // keeps the handle open.
    if ((held == nullptr && !device.handle.isOpen()) || !device.reaperRunning.load()) {
        cancelCompletion(item);
        return;
    }
    if (shapes.empty()) {
        // An isochronous request without packets is answered like any other.
        dispatchLater(device, item);
        return;
    }
    if (!chargeUsbfsMemory(device, request, shapes, item)) return;
    fillUrbs(request, item);
    (void)submitUrbs(device, request, item, held);
}

bool TransferEngine::chargeUsbfsMemory(DeviceTransferState& device, const DeviceRequest& request,
                                       const std::vector<UrbShape>& shapes, CompletionItem* item) {
    // A mapped buffer is charged by usbfs when it is mapped rather than per
    // URB, but for about the same bytes for as long as the transfer holds
    // it: both count alike here.
    uint64_t bytes = 0;
    for (const UrbShape& s : shapes) {
        bytes += s.length + kUsbfsUrbOverhead + kUsbfsIsoPacketOverhead * s.packetCount;
        if (s.type == USBDEVFS_URB_TYPE_BULK) {
            bytes += kUsbfsScatterEntryOverhead *
                     ((s.length + kUsbfsScatterEntryBytes - 1) / kUsbfsScatterEntryBytes);
        }
    }
    if (usbfsMemory_.take(request.holder, bytes)) {
        item->memory = &usbfsMemory_;
        item->memoryHolder = request.holder;
        item->memoryBytes = bytes;
        return true;
    }
    // A client repeats this as fast as it sends.
    logRepeatedWarning(request.holder,
                       "Warning, refusing a transfer of %llu bytes to device %u for connection "
                       "%u: past its share of usbfs memory (%llu bytes in flight, share %llu)",
                       static_cast<unsigned long long>(bytes), device.deviceAddress, request.holder,
                       static_cast<unsigned long long>(usbfsMemory_.heldBy(request.holder)),
                       static_cast<unsigned long long>(usbfsMemory_.shareOf(request.holder)));
    // As usbfs answers a submission it has no memory for.
    failSubmission(device, request, item, 0, -ENOMEM);
    return false;
}

void TransferEngine::runControlIoctl(DeviceTransferState& device,
                                     const ControlTransferRequest& request, CompletionItem* item,
                                     ControlIoctl kind) {
    const UsbSetup& s = request.setup;
    int32_t status = kNoOperations;
    switch (kind) {
        case ControlIoctl::kSetConfiguration:
            if (operations_ != nullptr) {
                status = operations_->syncSetConfig(device, s.wValue == 0 ? -1 : s.wValue);
            }
            break;
        case ControlIoctl::kSetInterface:
            status =
                device.handle.call([&](Usbfs& u) { return u.setInterface(s.wIndex, s.wValue); });
            break;
        case ControlIoctl::kClearHalt:
            if (operations_ != nullptr) status = operations_->clearHalt(device, s.wIndex);
            break;
        case ControlIoctl::kNone:
            break;
    }
    item->status.store(status);
    dispatchLater(device, item);
}

void TransferEngine::dispatchLater(DeviceTransferState& device, CompletionItem* item) {
    if (!device.completionQueue.push(item)) cancelCompletion(item);
}

void TransferEngine::fillUrbs(const DeviceRequest& request, CompletionItem* item) {
    for (int32_t k = 0; k < item->urbCount; ++k) {
        const UrbContext& ctx = item->urbs[k];
        usbdevfs_urb* urb = ctx.urb;
        switch (urb->type) {
            case USBDEVFS_URB_TYPE_ISO: {
                const auto& iso = request.as<IsoTransferRequest>();
                const uint8_t* data = item->isOut ? iso.outData : iso.inData;
                urb->buffer = const_cast<uint8_t*>(data) + ctx.byteOffset;
                isoDescriptorsFromWire(
                    urb->iso_frame_desc,
                    iso.descriptors + size_t{ctx.firstPacket} * kIsoDescriptorSize,
                    static_cast<size_t>(urb->number_of_packets));
                break;
            }
            case USBDEVFS_URB_TYPE_CONTROL: {
                // The URB's own buffer: a complete request of this chunk's
                // length, then (OUT) the chunk. A one-URB OUT request is sent
                // from the client's message itself, whose setup packet is
                // followed by the data.
                const auto& control = request.as<ControlTransferRequest>();
                const bool inPlace =
                    item->isOut && control.outPacket != nullptr && item->urbCount == 1;
                if (inPlace) urb->buffer = control.outPacket;
                auto* b = static_cast<unsigned char*>(urb->buffer);
                const UsbSetup& s = control.setup;
                const size_t length = urb->buffer_length - kSetupPacketSize;
                b[0] = s.bmRequestType;
                b[1] = s.bRequest;
                b[2] = s.wValue & 0xff;
                b[3] = s.wValue >> 8;
                b[4] = s.wIndex & 0xff;
                b[5] = s.wIndex >> 8;
                b[6] = length & 0xff;
                b[7] = (length >> 8) & 0xff;
                if (!inPlace && item->isOut && length > 0 && control.outData != nullptr) {
                    memcpy(b + kSetupPacketSize, control.outData + ctx.byteOffset, length);
                }
                break;
            }
            default: {
                const auto& bulk = request.as<BulkIntTransferRequest>();
                const uint8_t* data = item->isOut ? bulk.outData : bulk.inData;
                urb->buffer =
                    data == nullptr ? nullptr : const_cast<uint8_t*>(data) + ctx.byteOffset;
                break;
            }
        }
    }
}

int TransferEngine::submitUrbs(DeviceTransferState& device, const DeviceRequest& request,
                               CompletionItem* item, UsbfsHandle::Ref* held) {
    // Read before the first submission: once the last URB is in, the reaper
    // may deliver and free the item at any moment.
    const int32_t count = item->urbCount;
    UrbContext* const urbs = item->urbs;
    // One Ref for the whole transfer (the caller's, when it holds one): a
    // close waits for these few ioctls.
    UsbfsHandle::Ref own;
    if (held == nullptr) own = device.handle.acquire();
    UsbfsHandle::Ref& ref = held != nullptr ? *held : own;
    for (int32_t k = 0; k < count; ++k) {
        int r = ref ? submitUrb(device, *ref.operator->(), urbs[k]) : -ENODEV;
        if (r == 0) continue;
        ref.reset();
        failSubmission(device, request, item, k, r);
        return r;
    }
    ref.reset();
    return 0;
}

int TransferEngine::submitUrb(DeviceTransferState& device, Usbfs& usbfs, UrbContext& ctx) {
    // Everything needed after the submission is read before the URB is
    // listed: the listing is the last point that orders the worker's reads
    // before the reaper's free of the block (the kernel orders them too, but
    // only the lock is visible to a race detector).
    usbdevfs_urb* urb = ctx.urb;
    const bool control = urb->type == USBDEVFS_URB_TYPE_CONTROL;
    // A packet larger than any URB may be: usbfs refuses it too.
    const bool emptyIso = urb->type == USBDEVFS_URB_TYPE_ISO && urb->number_of_packets == 0;
    const int64_t deadlineNs =
        control
            ? monotonicNowNs() + static_cast<int64_t>(settings_.controlTimeoutSeconds) * 1000000000
            : 0;
    ctx.deadlineNs = deadlineNs;
    // Listed before submission: an abort, an unmanage and the reaper's
    // deadlines must find it while it is in flight.
    const uint64_t seq = device.inflightUrbs.add(&ctx, control);
    int r = emptyIso ? -EINVAL : usbfs.submitUrb(urb);
    if (r != 0) {
        device.inflightUrbs.remove(&ctx);
        return r;
    }
    // From here on ctx and urb are the reaper's: not touched again.
    if (control && device.inflightUrbs.accepted(seq, deadlineNs)) usbfs.wakePoll();
    return 0;
}

void TransferEngine::failSubmission(DeviceTransferState& device, const DeviceRequest& request,
                                    CompletionItem* item, int32_t index, int error) {
    // usbfs refuses continuations of a bulk queue that an earlier URB ended
    // short: not an error, and whatever an earlier URB stored stands.
    const bool refusedContinuation =
        request.op() == DeviceOp::kBulkIntTransfer && error == -EREMOTEIO && index > 0;
    if (!refusedContinuation) item->status.store(error);
    finishFailedSubmission(device, item, index);
}

void TransferEngine::finishFailedSubmission(DeviceTransferState& device, CompletionItem* item,
                                            int parts) {
    item->parts.store(parts, std::memory_order_release);
    if (device.completionQueue.push(item)) return;
    if (parts == 0) {
        cancelCompletion(item);
    } else {
        // The device is being unmanaged and its reaper has stopped: URBs
        // still in flight refer to the item, so it is answered together
        // with them once they are freed.
        device.abandonItem(item);
    }
}

}  // namespace kestrun
