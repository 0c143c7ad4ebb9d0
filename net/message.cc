#include "net/message.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "core/mutex.h"

namespace kestrun {

namespace {

// Messages out on the raw paths that a hook of their own releases. The
// count spares plain blocks the lock while no such message is out.
struct ReleaserTable {
    Mutex mu;
    std::unordered_map<MessageHeader*, MessageReleaser*> entries GUARDED_BY(mu);
    std::atomic<size_t> count{0};
};

ReleaserTable& releaserTable() {
    static ReleaserTable* table = new ReleaserTable;
    return *table;
}

MessageReleaser* takeReleaser(MessageHeader* message) {
    ReleaserTable& t = releaserTable();
    if (t.count.load(std::memory_order_acquire) == 0) return nullptr;
    MutexLock l(&t.mu);
    auto it = t.entries.find(message);
    if (it == t.entries.end()) return nullptr;
    MessageReleaser* r = it->second;
    t.entries.erase(it);
    t.count.fetch_sub(1, std::memory_order_relaxed);
    return r;
}

}  // namespace

size_t messagesWithReleaser() {
    return releaserTable().count.load();
}

MessageHeader* allocMessage(uint8_t type, uint32_t payloadLength) {
    size_t size = kFrameReserve + kMessageHeaderSize + payloadLength;
    auto* block = static_cast<uint8_t*>(calloc(1, size));
    if (block == nullptr) abort();
    auto* m = reinterpret_cast<MessageHeader*>(block + kFrameReserve);
    m->type = type;
    m->payloadLength = payloadLength;
    return m;
}

void freeMessage(MessageHeader* message) {
    if (message == nullptr) return;
    if (MessageReleaser* r = takeReleaser(message)) {
        r->releaseMessage(message);
        return;
    }
    // A plain block: the frame reserve starts it.
    free(messageBlock(message));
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
    size_t zeroed = zeroedBytes < payloadLength ? zeroedBytes : payloadLength;
    memset(block, 0, kFrameReserve + kMessageHeaderSize + zeroed);
    auto* m = reinterpret_cast<MessageHeader*>(block + kFrameReserve);
    m->type = type;
    m->payloadLength = payloadLength;
    copyReplyContext(m, request);
    return m;
}

void MessagePtr::reset() {
    MessageHeader* m = std::exchange(message_, nullptr);
    MessageReleaser* r = std::exchange(releaser_, nullptr);
    if (m == nullptr) return;
    if (r != nullptr) {
        r->releaseMessage(m);
    } else {
        freeMessage(m);
    }
}

MessageHeader* MessagePtr::release() {
    MessageReleaser* r = std::exchange(releaser_, nullptr);
    MessageHeader* m = std::exchange(message_, nullptr);
    if (r != nullptr && m != nullptr) {
        ReleaserTable& t = releaserTable();
        MutexLock l(&t.mu);
        t.entries[m] = r;
        t.count.fetch_add(1, std::memory_order_release);
    }
    return m;
}

MessageHeader* copyMessage(const MessageHeader* m) {
    MessageHeader* copy = allocMessage(m->type, m->payloadLength);
    memcpy(copy, m, messageSize(m));
    return copy;
}

MessageHeader* allocReply(const MessageHeader* request, uint8_t type, uint32_t payloadLength) {
    MessageHeader* reply = allocMessage(type, payloadLength);
    copyReplyContext(reply, request);
    return reply;
}

size_t payloadTextLength(const MessageHeader* m, size_t maxLength) {
    size_t limit = m->payloadLength < maxLength ? m->payloadLength : maxLength;
    const void* nul = memchr(messagePayload(m), 0, limit);
    return nul == nullptr ? limit : static_cast<const uint8_t*>(nul) - messagePayload(m);
}

}  // namespace kestrun
