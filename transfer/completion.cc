/*
 * Builds each transfer as one heap block: a CompletionItem, then its UrbContext array, then, for
 * each shape, a usbdevfs_urb followed by its iso packet descriptors or, for control transfers, the
 * setup packet and data stage. Each context and its URB point at each other, and the context
 * points back to the item, so a URB's usercontext leads to its item. deliverCompletion builds the
 * result, gives the item's memory back, replies, and frees the block.
 */
#include "transfer/completion.h"

#include <climits>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace kestrun {
namespace {

constexpr size_t alignUp(size_t n, size_t a) {
    return (n + a - 1) / a * a;
}

// Block bytes for one URB, rounded up so the next URB stays aligned; alignUp(13, 8) is 16.
size_t urbBytes(const UrbShape& s) {
    size_t n = sizeof(usbdevfs_urb) + s.packetCount * sizeof(usbdevfs_iso_packet_desc);
    if (s.type == USBDEVFS_URB_TYPE_CONTROL) n += kSetupPacketSize + s.length;
    return alignUp(n, alignof(usbdevfs_urb));
}

}  // namespace

CompletionItem* newTransfer(const UrbShape* shapes, size_t count) {
    static_assert(alignof(UrbContext) <= alignof(std::max_align_t));
    static_assert(alignof(usbdevfs_urb) <= alignof(UrbContext));
    static_assert(std::is_trivially_destructible_v<UrbContext>);
    // The static_asserts let operator new's alignment cover the contexts. Contexts end on a
    // multiple of their alignment, which is a multiple of the URB alignment, so the first URB is
    // aligned too.
    const size_t contextsAt = alignUp(sizeof(CompletionItem), alignof(UrbContext));
    size_t size = contextsAt + count * sizeof(UrbContext);
    for (size_t i = 0; i < count; ++i) size += urbBytes(shapes[i]);
    // operator new aligns for any fundamental type; the control data stage of
    // an IN transfer must start out zero.
    auto* block = static_cast<unsigned char*>(::operator new(size));
    memset(block, 0, size);
    auto* item = new (block) CompletionItem;
    item->urbCount = static_cast<int32_t>(count);
    // With count 0, no contexts exist and urbs stays null.
    item->urbs = count > 0 ? reinterpret_cast<UrbContext*>(block + contextsAt) : nullptr;
    unsigned char* next = block + contextsAt + count * sizeof(UrbContext);
    for (size_t i = 0; i < count; ++i) {
        const UrbShape& s = shapes[i];
        auto* ctx = new (&item->urbs[i]) UrbContext;
        auto* urb = reinterpret_cast<usbdevfs_urb*>(next);
        ctx->urbIndex = s.index;
        ctx->firstPacket = s.firstPacket;
        ctx->byteOffset = s.offset;
        ctx->isLast = s.isLast;
        ctx->completion = item;
        ctx->urb = urb;
        urb->type = s.type;
        urb->endpoint = s.endpoint;
        urb->flags = s.flags;
        urb->usercontext = ctx;
        urb->buffer_length = static_cast<int>(s.length);
        if (s.type == USBDEVFS_URB_TYPE_ISO) {
            // number_of_packets and stream_id share storage in usbdevfs_urb, so only one of them
            // is set.
            urb->number_of_packets = static_cast<int>(s.packetCount);
        } else {
            urb->stream_id = s.streamId;
        }
        if (s.type == USBDEVFS_URB_TYPE_CONTROL) {
            // Control data sits right after the URB header, and buffer_length counts the setup
            // packet plus the data.
            urb->buffer = next + sizeof(usbdevfs_urb);
            urb->buffer_length = static_cast<int>(kSetupPacketSize + s.length);
        }
        next += urbBytes(s);
    }
    return item;
}

namespace {

void giveMemoryBack(CompletionItem* item) {
    if (item->memory == nullptr) return;
    std::exchange(item->memory, nullptr)->give(item->memoryHolder, item->memoryBytes);
}

}  // namespace

void freeTransfer(CompletionItem* item) {
    giveMemoryBack(item);
    // UrbContexts are trivially destructible: the item is all there is to end.
    item->~CompletionItem();
    ::operator delete(item);
}

void deliverCompletion(CompletionItem* item) {
    // Longer lengths are clamped to fit 32 bits: 3000000000 is reported as 2147483647.
    const int64_t length = item->actualLength;
    const TransferResult result{item->status.load(std::memory_order_relaxed),
                                static_cast<int32_t>(length > INT32_MAX ? INT32_MAX : length),
                                item->errorCount, item->startFrame};
    // Before the reply: a client that answers it at once with its next
    // transfer finds its share free again.
    giveMemoryBack(item);
    item->completion->requestDone(result);
    freeTransfer(item);
}

}  // namespace kestrun
