// The device worker "op%u": carries out requests one at a time, in queue
// order. Device operations run here synchronously; transfers are split into
// URBs and submitted, and the worker moves on without waiting for them.
#include <time.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/log.h"
#include "transfer/transfer_engine.h"

namespace kestrun {
namespace {

int64_t monotonicNowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

constexpr int32_t kNoOperations = -ENOSYS;

}  // namespace

void TransferEngine::deviceWorkerThread(DeviceTransferState* device) {
    for (;;) {
        DeviceRequest* request = device->requestQueue.pop();
        if (request == nullptr) return;
        runRequest(*device, *request);
        delete request;
        device->lastRequestTimeNs.store(monotonicNowNs());
    }
}

void TransferEngine::runRequest(DeviceTransferState& device, DeviceRequest& request) {
    const uint32_t address = device.deviceAddress;
    const uint8_t ep = static_cast<uint8_t>(request.endpoint & 0xff);
    auto simple = [&](int32_t status) {
        if (request.simpleCallback != nullptr) request.simpleCallback(status, request.context);
    };
    switch (request.op) {
        case OP_CLEAR_HALT:
            simple(operations_ ? operations_->clearHaltOp(address, ep) : kNoOperations);
            break;
        case OP_ABORT_ENDPOINT:
            simple(abortEndpoint(device, request.endpoint));
            break;
        case OP_RESET_ENDPOINT:
            simple(operations_ ? operations_->resetEndpoint(address, ep) : kNoOperations);
            break;
        case OP_RESET_DEVICE:
            simple(operations_ ? operations_->resetDevice(address) : kNoOperations);
            break;
        case OP_RESET_AND_RESTORE:
            simple(resetAndRestore(device, request));
            break;
        case OP_ALLOC_STREAMS:
        case OP_FREE_STREAMS: {
            int32_t status = streamsOp(device, request);
            if (request.streamsCallback != nullptr) {
                request.streamsCallback(request.context, status, request.connectionId);
            }
            delete[] request.streamEndpoints;
            request.streamEndpoints = nullptr;
            break;
        }
        case OP_FULL_ENDPOINT_RESET:
            // Results ignored: the client asked for a clean endpoint, not a report.
            abortEndpoint(device, request.endpoint);
            if (operations_ != nullptr) {
                (void)operations_->resetEndpoint(address, ep);
                (void)operations_->clearHaltOp(address, ep);
            }
            simple(0);
            break;
        case OP_BULK_INT_TRANSFER:
        case OP_ISO_TRANSFER:
        case OP_CONTROL_TRANSFER:
            runTransfer(device, request);
            break;
        default:
            break;  // unknown op: dropped without an answer
    }
}

int32_t TransferEngine::resetAndRestore(DeviceTransferState& device, const DeviceRequest& request) {
    if (operations_ == nullptr) return kNoOperations;
    int32_t status = operations_->resetDevice(device.deviceAddress);
    if (status == 0 && request.restoreConfiguration != 0) {
        status = operations_->syncSetConfig(device.deviceAddress, request.restoreConfiguration);
    }
    if (status == 0 && request.restoreInterfaceCount != 0 && request.restoreAltSettings) {
        for (unsigned i = 0; i < request.restoreInterfaceCount && i < 16; ++i) {
            int r = device.handle.call(
                [&](Usbfs& u) { return u.setInterface(i, request.restoreAltSettings[i]); });
            if (r < 0) {
                status = r;
                break;
            }
        }
    }
    return status;
}

int32_t TransferEngine::streamsOp(DeviceTransferState& device, const DeviceRequest& request) {
    const size_t count = request.streamEndpointCount;
    auto block = std::make_unique<unsigned char[]>(sizeof(usbdevfs_streams) + count);
    auto* streams = reinterpret_cast<usbdevfs_streams*>(block.get());
    streams->num_streams = request.op == OP_ALLOC_STREAMS ? request.streamCount : 0;
    streams->num_eps = request.streamEndpointCount;
    if (count > 0 && request.streamEndpoints != nullptr) {
        memcpy(streams->eps, request.streamEndpoints, count);
    }
    UsbfsHandle::Ref ref = device.handle.acquire();
    if (!ref) return -19;
    int r = request.op == OP_ALLOC_STREAMS ? ref->allocStreams(streams) : ref->freeStreams(streams);
    // The client sees the system call's own result: a count, 0, or -1.
    return r < 0 ? -1 : r;
}

void TransferEngine::runTransfer(DeviceTransferState& device, const DeviceRequest& request) {
    auto* item = new CompletionItem;
    item->context = request.context;
    item->connectionId = request.connectionId;
    item->deviceAddress = device.deviceAddress;
    std::vector<UrbShape> shapes;
    switch (request.op) {
        case OP_BULK_INT_TRANSFER:
            item->callback = request.bulkCallback;
            item->isOut = (request.endpoint & 0x80) == 0;
            if (!item->isOut) item->inData = request.bulkInData;
            shapes = bulkUrbShapes(request, settings_.limits.urbSizeLimit);
            break;
        case OP_ISO_TRANSFER: {
            item->callback = request.isoCallback;
            item->isOut = (request.endpoint & 0x80) == 0;
            if (!item->isOut) item->inData = request.isoInData;
            item->packetResults = request.isoPacketResults;
            int overflowLines = 0;
            shapes = isoUrbShapes(request, settings_.limits.isoUrbSizeLimit, &overflowLines);
            for (int i = 0; i < overflowLines; ++i) {
                logError("This server wont support > 128 frames for iso (np=%d)",
                         request.isoPacketCount);
            }
            break;
        }
        case OP_CONTROL_TRANSFER: {
            item->callback = request.controlCallback;
            item->isOut = (request.setup.bmRequestType & 0x80) == 0;
            ControlIoctl kind = controlIoctlFor(request.setup);
            if (kind != ControlIoctl::kNone) {
                runControlIoctl(device, request, item, kind);
                return;
            }
            if (!item->isOut) item->inData = request.controlInData;
            shapes = controlUrbShapes(request, settings_.limits.urbSizeLimit);
            break;
        }
    }
    if (item->callback == nullptr) {
        delete item;
        return;
    }
    if (!device.handle.isOpen()) {
        cancelCompletion(item);
        return;
    }
    if (shapes.empty()) {
        // An isochronous request without packets is answered like any other.
        dispatchLater(device, item);
        return;
    }
    item->urbCount = static_cast<int32_t>(shapes.size());
    (void)submitUrbs(device, request, item, shapes);
}

void TransferEngine::runControlIoctl(DeviceTransferState& device, const DeviceRequest& request,
                                     CompletionItem* item, ControlIoctl kind) {
    const UsbSetup& s = request.setup;
    int32_t status = kNoOperations;
    switch (kind) {
        case ControlIoctl::kSetConfiguration:
            if (operations_ != nullptr) {
                status =
                    operations_->syncSetConfig(device.deviceAddress, s.wValue == 0 ? -1 : s.wValue);
            }
            break;
        case ControlIoctl::kSetInterface:
            status =
                device.handle.call([&](Usbfs& u) { return u.setInterface(s.wIndex, s.wValue); });
            if (status == -ENODEV) status = -19;
            break;
        case ControlIoctl::kClearHalt:
            if (operations_ != nullptr)
                status = operations_->clearHalt(device.deviceAddress, s.wIndex);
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

int TransferEngine::submitUrbs(DeviceTransferState& device, const DeviceRequest& request,
                               CompletionItem* item, const std::vector<UrbShape>& shapes) {
    for (const UrbShape& shape : shapes) {
        auto ctx = std::make_unique<UrbContext>();
        ctx->urbIndex = shape.index;
        ctx->firstPacket = shape.firstPacket;
        ctx->byteOffset = shape.offset;
        ctx->isLast = shape.isLast;
        ctx->completion = item;
        ctx->device = &device;
        usbdevfs_urb* urb = allocateUrb(ctx.get(), shape.packetCount);
        urb->type = shape.type;
        urb->endpoint = shape.endpoint;
        urb->flags = shape.flags;
        switch (shape.type) {
            case USBDEVFS_URB_TYPE_ISO: {
                const uint8_t* data = item->isOut ? request.isoOutData : request.isoInData;
                urb->buffer = const_cast<uint8_t*>(data) + shape.offset;
                urb->number_of_packets = static_cast<int>(shape.packetCount);
                memcpy(urb->iso_frame_desc,
                       request.isoDescriptors + shape.firstPacket * kIsoDescriptorSize,
                       shape.packetCount * kIsoDescriptorSize);
                break;
            }
            case USBDEVFS_URB_TYPE_CONTROL: {
                const size_t size = kSetupPacketSize + shape.length;
                unsigned char* b = nullptr;
                const bool inPlace =
                    item->isOut && request.controlOutPacket != nullptr && shapes.size() == 1;
                if (inPlace) {
                    b = request.controlOutPacket;
                } else {
                    ctx->controlBuffer = std::make_unique<unsigned char[]>(size);
                    b = ctx->controlBuffer.get();
                }
                const UsbSetup& s = request.setup;
                b[0] = s.bmRequestType;
                b[1] = s.bRequest;
                b[2] = s.wValue & 0xff;
                b[3] = s.wValue >> 8;
                b[4] = s.wIndex & 0xff;
                b[5] = s.wIndex >> 8;
                b[6] = shape.length & 0xff;
                b[7] = (shape.length >> 8) & 0xff;
                if (!inPlace && item->isOut && shape.length > 0 &&
                    request.controlOutData != nullptr) {
                    memcpy(b + kSetupPacketSize, request.controlOutData + shape.offset,
                           shape.length);
                }
                urb->buffer = b;
                break;
            }
            default: {
                const uint8_t* data = item->isOut ? request.bulkOutData : request.bulkInData;
                urb->buffer = data == nullptr ? nullptr : const_cast<uint8_t*>(data) + shape.offset;
                urb->stream_id = shape.streamId;
                break;
            }
        }
        urb->buffer_length = static_cast<int>(shape.type == USBDEVFS_URB_TYPE_CONTROL
                                                  ? kSetupPacketSize + shape.length
                                                  : shape.length);

        UrbContext* raw = ctx.get();
        // Listed before submission: an abort or an unmanage must find it.
        device.inflightUrbs.queuePush(raw);

        int r;
        if (shape.type == USBDEVFS_URB_TYPE_ISO && shape.packetCount == 0) {
            r = -EINVAL;  // a packet larger than any URB may be: usbfs refuses it too
        } else if (shape.type == USBDEVFS_URB_TYPE_CONTROL) {
            raw->watchdog = std::make_unique<ControlWatchdog>();
            raw->watchdog->thread = std::thread(&TransferEngine::controlWatchdogThread, this, raw);
            // Held across the submission: the watchdog cannot discard a URB
            // the kernel does not know yet, and the reaper cannot free the
            // context before the worker has let go of it.
            MutexLock l(&raw->watchdog->lock);
            r = device.handle.call([&](Usbfs& u) { return u.submitUrb(urb); });
            if (r == 0) {
                raw->watchdog->submitted = true;
                raw->watchdog->condition.signal();
            }
        } else {
            r = device.handle.call([&](Usbfs& u) { return u.submitUrb(urb); });
        }
        if (r == 0) {
            (void)ctx.release();  // the reaper owns it now; never touched here again
            continue;
        }

        // The transfer ends at this URB.
        raw->stopWatchdog();
        const bool refusedContinuation =
            request.op == OP_BULK_INT_TRANSFER && r == -EREMOTEIO && shape.index > 0;
        // usbfs refuses continuations of a bulk queue that an earlier URB
        // ended short: not an error, and whatever an earlier URB stored stands.
        if (!refusedContinuation) item->status.store(r == -ENODEV ? -19 : r);
        device.inflightUrbs.queueRemoveFirst([&](UrbContext* c) { return c == raw; });
        ctx.reset();
        finishFailedSubmission(device, item, shape.index);
        return r;
    }
    return 0;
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
