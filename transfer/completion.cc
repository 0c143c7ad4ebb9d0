#include "transfer/completion.h"

#include <climits>

namespace kestrun {

void deliverCompletion(CompletionItem* item) {
    const int64_t length = item->actualLength;
    item->callback(item->context, item->status.load(std::memory_order_relaxed),
                   static_cast<int32_t>(length > INT32_MAX ? INT32_MAX : length), item->errorCount,
                   item->startFrame, item->connectionId);
    delete item;
}

void UrbContext::stopWatchdog() {
    if (watchdog == nullptr || !watchdog->thread.joinable()) return;
    {
        MutexLock l(&watchdog->lock);
        watchdog->stop = true;
    }
    watchdog->condition.signal();
    watchdog->thread.join();
}

usbdevfs_urb* allocateUrb(UrbContext* ctx, uint32_t packets) {
    const size_t size = sizeof(usbdevfs_urb) + packets * sizeof(usbdevfs_iso_packet_desc);
    // operator new[] aligns for any fundamental type, usbdevfs_urb included.
    ctx->urbStorage.reset(new unsigned char[size]());
    ctx->urb = reinterpret_cast<usbdevfs_urb*>(ctx->urbStorage.get());
    ctx->urb->usercontext = ctx;
    return ctx->urb;
}

}  // namespace kestrun
