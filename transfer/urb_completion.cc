// Completion of submitted URBs: the reaper "rt%u", which also keeps the
// control URBs' deadlines, and the completion dispatcher.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "core/log.h"
#include "transfer/iso_descriptors.h"
#include "transfer/transfer_engine.h"

namespace kestrun {

void TransferEngine::urbReaperThread(DeviceTransferState* device) {
    reapUntilEnd(*device);
    // Stopped, or ended on its own (unplugged, a reap error, the handle
    // closed): nothing submitted from now on would be reaped, so the worker
    // answers later transfers -19 instead of submitting them. What is still
    // in flight stays listed until the handle's close answers it.
    device->reaperRunning.store(false);
}

void TransferEngine::reapUntilEnd(DeviceTransferState& device) {
    for (;;) {
        if (device.reaperStop.load()) return;
        int p;
        {
            UsbfsHandle::Ref ref = device.handle.acquire();
            if (!ref) return;
            p = ref->pollOut(
                device.inflightUrbs.pollTimeoutMs(monotonicNowNs(), settings_.reaperPollMs));
        }
        if (p < 0) {
            if (p == -EINTR) return;
            logError("Error %d polling USB device file descriptor, %s", -p, strerror(-p));
            continue;
        }
        if (p > 0 && !reapCompletedUrbs(device)) return;
        expireControlUrbs(device);
    }
}

void TransferEngine::closeDeviceHandle(DeviceTransferState& device) {
    // Taken, not closed: no call is in progress and none can start, so no
    // new mapping either, and the last calls below are this thread's alone.
    std::unique_ptr<Usbfs> usbfs = device.handle.take();
    if (usbfs == nullptr) return;
    if (zeroCopy_.releaseDevice(device) > 0) releaseFileHeldOpen(device, *usbfs);
    // The descriptor closes here.
}

void TransferEngine::releaseFileHeldOpen(DeviceTransferState& device, Usbfs& usbfs) {
    // What is in flight, endpoint 0 included (no interface release kills
    // those): discarded, then reaped and answered with the kernel's status.
    // A discard that fails found its URB completed already, or the device
    // gone: the reap tells.
    std::vector<usbdevfs_urb*> snapshot;
    device.inflightUrbs.forEach([&](UrbContext* ctx) { snapshot.push_back(ctx->urb); });
    for (usbdevfs_urb* urb : snapshot) (void)usbfs.discardUrb(urb);
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(settings_.closeReapMs);
    while (device.inflightUrbs.count() > 0) {
        usbdevfs_urb* urb = nullptr;
        int r = usbfs.reapUrbNdelay(&urb);
        if (r == 0) {
            accountReapedUrb(device, urb);
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        if (r != -EAGAIN || now >= until) break;
        (void)usbfs.pollOut(
            static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count()));
    }
    // Every claim the file can hold (usbfs keeps them in one unsigned long,
    // the kernel's: 64 bits under a 32-bit program on a 64-bit kernel; a
    // 32-bit kernel refuses the numbers above its own), not only those the
    // unbind released: they would keep kernel drivers off their interfaces
    // for as long as a mapping lives.
    for (unsigned i = 0; i < 64; ++i) {
        if (usbfs.releaseInterface(i) == -ENODEV) break;
    }
}

bool TransferEngine::reapCompletedUrbs(DeviceTransferState& device) {
    // Reaped under one Ref, then accounted without it (the callbacks send
    // replies); repeated until the kernel has nothing more for us.
    constexpr size_t kBatch = 32;
    usbdevfs_urb* batch[kBatch];
    for (;;) {
        // The kernel holds no more than is in flight: once every URB in
        // flight is reaped, the wake is over without a reap that answers
        // EAGAIN. One submitted meanwhile makes the next poll return.
        const size_t inflight = device.inflightUrbs.count();
        const size_t limit = inflight == 0 ? 1 : inflight < kBatch ? inflight : kBatch;
        size_t n = 0;
        int r = 0;
        {
            UsbfsHandle::Ref ref = device.handle.acquire();
            if (!ref) return false;
            while (n < limit && (r = ref->reapUrbNdelay(&batch[n])) == 0) ++n;
        }
        for (size_t i = 0; i < n; ++i) accountReapedUrb(device, batch[i]);
        if (n == limit && n == inflight) return true;
        if (n == limit) continue;
        // Nothing more (also when another reap or a discard raced the poll).
        if (r == -EAGAIN) return true;
        // Unplugged: every URB the kernel had has been reaped.
        if (r == -ENODEV) return false;
        logError("Error %d reaping device URB , %s", -r, strerror(-r));
        return false;
    }
}

void TransferEngine::expireControlUrbs(DeviceTransferState& device) {
    const int64_t now = monotonicNowNs();
    while (UrbContext* ctx = device.inflightUrbs.takeExpired(now)) {
        // Only this thread reaps, so the URB stays valid until it is reaped
        // (with the unlink status) on a later pass.
        usbdevfs_urb* urb = ctx->urb;
        int r = device.handle.call([&](Usbfs& u) { return u.discardUrb(urb); });
        if (r < 0) logDiscardUrbError(device, urb, "control timeout", r);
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
                    isoResultsToWire(i->packetResults + size_t{kIsoDescriptorSize} * c->firstPacket,
                                     u->iso_frame_desc, static_cast<size_t>(u->number_of_packets));
                }
                i->startFrame = u->start_frame;
            }
            i->actualLength += u->actual_length;
            break;
        default:
            break;
    }
    // Its deadline goes with it, before the block can be freed.
    device.inflightUrbs.remove(c);
    const int32_t urbCount = i->urbCount;
    // The release publishes this accounting to whoever delivers; after the
    // increment only the thread that completed the count may touch the block.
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

}  // namespace kestrun
