/*
 * Builds, copies and releases plain message blocks. Each allocation makes one heap block of frame
 * reserve, header and payload and hands out the header's address eight bytes in; freeMessage steps
 * back by the same reserve before freeing. Replies take the request's context words and
 * deviceAddress, and the fill variants clear only the header and a prefix of the payload. A
 * MessagePtr's release goes to the releaser it carries or, without one, to freeMessage.
 */
#include "net/message.h"

#include <cstdlib>
#include <cstring>

namespace kestrun {

// calloc zeroes reserve, header and payload, so the reserved word goes out as 0; a payload of 100
// bytes makes a block of 8 + 33 + 100 = 141 bytes.
MessageHeader* allocMessage(uint8_t type, uint32_t payloadLength) {
    size_t size = kFrameReserve + kMessageHeaderSize + payloadLength;
    auto* block = static_cast<uint8_t*>(calloc(1, size));
    // Running out of memory aborts instead of returning null, so no caller checks the result.
    if (block == nullptr) abort();
    auto* m = reinterpret_cast<MessageHeader*>(block + kFrameReserve);
    m->type = type;
    m->payloadLength.set(payloadLength);
    return m;
}

void freeMessage(MessageHeader* message) {
    // A plain block: the frame reserve starts it.
    if (message != nullptr) free(messageBlock(message));
}

namespace {

// The words a reply echoes so that the client can match it to its request.
void copyReplyContext(MessageHeader* reply, const MessageHeader* request) {
    reply->context0 = request->context0;
    reply->context1 = request->context1;
    reply->context2 = request->context2;
    reply->context3 = request->context3;
    reply->context4 = request->context4;
    reply->deviceAddress = request->deviceAddress;
}

}  // namespace

MessageHeader* allocReplyForFill(const MessageHeader* request, uint8_t type, uint32_t payloadLength,
                                 uint32_t zeroedBytes) {
    size_t size = kFrameReserve + kMessageHeaderSize + payloadLength;
    auto* block = static_cast<uint8_t*>(malloc(size));
    if (block == nullptr) abort();
    return placeReply(block, request, type, payloadLength, zeroedBytes);
}

MessageHeader* placeReply(uint8_t* block, const MessageHeader* request, uint8_t type,
                          uint32_t payloadLength, uint32_t zeroedBytes) {
    // zeroedBytes is clamped to the payload: payloadLength 10 with zeroedBytes 64 clears 8 + 33 +
    // 10 = 51 bytes, and any payload past the cleared prefix keeps what malloc left.
    size_t zeroed = zeroedBytes < payloadLength ? zeroedBytes : payloadLength;
    memset(block, 0, kFrameReserve + kMessageHeaderSize + zeroed);
    auto* m = reinterpret_cast<MessageHeader*>(block + kFrameReserve);
    m->type = type;
    m->payloadLength.set(payloadLength);
    copyReplyContext(m, request);
    return m;
}

void MessagePtr::releaseNow() {
    // Both members are emptied before the hook runs, so the handle is already empty while the
    // message is released.
    MessageHeader* m = std::exchange(message_, nullptr);
    MessageReleaser* r = std::exchange(releaser_, nullptr);
    if (r != nullptr) {
        r->releaseMessage(m);
    } else {
        freeMessage(m);
    }
}

MessageHeader* copyMessage(const MessageHeader* m) {
    MessageHeader* copy = allocMessage(m->type, m->payloadLength.get());
    // Copies header and payload only; the copy's frame reserve stays as calloc zeroed it.
    memcpy(copy, m, messageSize(m));
    return copy;
}

MessageHeader* allocReply(const MessageHeader* request, uint8_t type, uint32_t payloadLength) {
    MessageHeader* reply = allocMessage(type, payloadLength);
    copyReplyContext(reply, request);
    return reply;
}

size_t payloadTextLength(const MessageHeader* m, size_t maxLength) {
    // A payload "ab\0cd" (length 5) gives 2; with no NUL in the first min(length, maxLength)
    // bytes, that limit itself is returned.
    size_t limit = m->payloadLength.get() < maxLength ? m->payloadLength.get() : maxLength;
    const void* nul = memchr(messagePayload(m), 0, limit);
    return nul == nullptr ? limit : static_cast<const uint8_t*>(nul) - messagePayload(m);
}

}  // namespace kestrun
