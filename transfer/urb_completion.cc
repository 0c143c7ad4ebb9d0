// Completion of submitted URBs: the reaper "rt%u", the completion dispatcher,
// and the watchdog of each control URB.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "core/log.h"
#include "transfer/transfer_engine.h"

namespace kestrun {

void TransferEngine::urbReaperThread(DeviceTransferState* device) {
    for (;;) {
        if (device->reaperStop.load()) return;
        UsbfsHandle::Ref ref = device->handle.acquire();
        if (!ref) return;
        int p = ref->pollOut(settings_.reaperPollMs);
        if (p < 0) {
            if (p == -EINTR) return;
            logError("Error %d polling USB device file descriptor, %s", -p, strerror(-p));
            continue;
        }
        if (p == 0) continue;
        usbdevfs_urb* urb = nullptr;
        int r = ref->reapUrbNdelay(&urb);
        ref.reset();
        if (r < 0) {
            // Nothing after all (another reap or a discard raced the poll).
            if (r == -EAGAIN) continue;
            // Unplugged: every URB the kernel had has been reaped.
            if (r == -ENODEV) return;
            logError("Error %d reaping device URB , %s", -r, strerror(-r));
            return;
        }
        accountReapedUrb(*device, urb);
    }
}

void TransferEngine::accountReapedUrb(DeviceTransferState& device, usbdevfs_urb* u) {
    auto* c = static_cast<UrbContext*>(u->usercontext);
    CompletionItem* i = c->completion;
    switch (u->type) {
        case USBDEVFS_URB_TYPE_INTERRUPT:
        case USBDEVFS_URB_TYPE_BULK:
            if (!i->isOut) {
                // A short packet ends the URB with -EREMOTEIO and usbfs then
                // cancels the continuations with -ECONNRESET: data, not errors.
                if (u->status >= 0 || u->status == -EREMOTEIO || u->status == -ECONNRESET) {
                    i->actualLength += u->actual_length;
                } else {
                    i->status.store(u->status);
                }
            } else if (u->status >= 0) {
                i->actualLength += u->actual_length;
            } else {
                i->status.store(u->status);
            }
            break;
        case USBDEVFS_URB_TYPE_CONTROL:
            c->stopWatchdog();
            [[fallthrough]];
        case USBDEVFS_URB_TYPE_ISO:
            if (u->status < 0) i->status.store(u->status);
            i->errorCount += u->error_count;
            if (u->type == USBDEVFS_URB_TYPE_CONTROL) {
                if (!i->isOut && i->inData != nullptr && u->buffer_length > 8) {
                    memcpy(i->inData + c->byteOffset, static_cast<unsigned char*>(u->buffer) + 8,
                           u->buffer_length - 8);
                }
            } else {
                if (i->packetResults != nullptr && u->number_of_packets > 0) {
                    memcpy(i->packetResults + kIsoDescriptorSize * c->firstPacket,
                           u->iso_frame_desc, kIsoDescriptorSize * u->number_of_packets);
                }
                i->startFrame = u->start_frame;
            }
            i->actualLength += u->actual_length;
            break;
        default:
            break;
    }
    device.inflightUrbs.queueRemoveFirst([&](UrbContext* x) { return x == c; });
    const int32_t urbCount = i->urbCount;
    delete c;
    // The release publishes this accounting to whoever delivers; after the
    // increment only the thread that completed the count may touch the item.
    const int32_t reaped = i->urbsReaped.fetch_add(1) + 1;
    if (reaped == urbCount) {
        deliverCompletion(i);
    } else if (device.dispatcherWaiting.load()) {
        device.completionQueue.wake();
    }
}

void TransferEngine::completionDispatchThread(DeviceTransferState* device) {
    struct Waiting {
        CompletionItem* item;
        std::chrono::steady_clock::time_point since;
        bool reported;
    };
    std::vector<Waiting> waiting;
    for (;;) {
        // Raised before the items are looked at, so that a URB reaped after
        // the look always wakes the wait below (both sides sequentially
        // consistent).
        device->dispatcherWaiting.store(!waiting.empty());
        const auto now = std::chrono::steady_clock::now();
        for (size_t k = 0; k < waiting.size();) {
            Waiting& w = waiting[k];
            if (w.item->readyForDispatch()) {
                deliverCompletion(w.item);
                waiting.erase(waiting.begin() + static_cast<long>(k));
                continue;
            }
            // Reported once; the item stays until its URBs are reaped and the
            // other items of the device go on meanwhile.
            if (!w.reported &&
                now - w.since > std::chrono::milliseconds(settings_.nonResponsiveMs)) {
                logError("Error, the USB device at address %u is non responsive!",
                         w.item->deviceAddress);
                w.reported = true;
            }
            ++k;
        }
        if (waiting.empty()) device->dispatcherWaiting.store(false);
        CompletionItem* item = nullptr;
        if (device->completionQueue.waitNext(&item, !waiting.empty(), 100) == 0) continue;
        if (item == nullptr) break;
        if (item->readyForDispatch()) {
            deliverCompletion(item);
        } else {
            waiting.push_back({item, std::chrono::steady_clock::now(), false});
        }
    }
    device->dispatcherWaiting.store(false);
    // Stopped after the reaper: these URBs will not be reaped any more.
    for (Waiting& w : waiting) device->abandonItem(w.item);
}

void TransferEngine::controlWatchdogThread(UrbContext* ctx) {
    ControlWatchdog& wd = *ctx->watchdog;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(settings_.controlTimeoutSeconds);
    bool expired = false;
    {
        MutexLock l(&wd.lock);
        while (!wd.stop) {
            if (!wd.submitted) {
                wd.condition.wait(&wd.lock);
                continue;
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                expired = true;
                break;
            }
            wd.condition.waitFor(&wd.lock,
                                 std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
        }
    }
    if (!expired) return;
    // The reaper joins this thread before it frees ctx, so urb stays valid.
    DeviceTransferState& device = *ctx->device;
    int r = device.handle.call([&](Usbfs& u) { return u.discardUrb(ctx->urb); });
    if (r < 0) logDiscardUrbError(device, ctx->urb, "control timeout", r);
}

}  // namespace kestrun
