#include "net/forward_ledger.h"

#include <cstdlib>
#include <cstring>

namespace kestrun {

namespace {

// Behind the payload, copied in and out (it is not aligned there).
struct ForwardTag {
    uint64_t client;
    uint16_t target;
    uint32_t counted;  // bytes counted against the pair; 0 until admitted
};

uint8_t* tagOf(MessageHeader* m) {
    return messagePayload(m) + m->payloadLength.get();
}

ForwardTag readTag(MessageHeader* m) {
    ForwardTag tag;
    memcpy(&tag, tagOf(m), sizeof tag);
    return tag;
}

}  // namespace

MessagePtr ForwardLedger::copyToForward(uint64_t client, const MessageHeader* m) {
    const size_t size = messageSize(m);
    auto* block = static_cast<uint8_t*>(malloc(kFrameReserve + size + sizeof(ForwardTag)));
    if (block == nullptr) abort();
    memset(block, 0, kFrameReserve);
    auto* copy = reinterpret_cast<MessageHeader*>(block + kFrameReserve);
    memcpy(copy, m, size);
    ForwardTag tag{client, 0, 0};
    memcpy(tagOf(copy), &tag, sizeof tag);
    return MessagePtr(copy, this);
}

bool ForwardLedger::admit(const MessagePtr& copy, uint16_t target, size_t* waiting) {
    ForwardTag tag = readTag(copy.get());
    const size_t size = messageSize(copy.get());
    MutexLock l(&mu_);
    auto pair = byPair_.find({target, tag.client});
    const size_t own = pair != byPair_.end() ? pair->second : 0;
    Target& at = byTarget_[target];
    const size_t holders = at.holders + (own == 0 ? 1 : 0);
    const size_t share = kPerTargetBytes / (holders + 1);
    // One share stays free for whoever forwards here next, so that what the
    // others hold never keeps a newcomer out; within that, one forward past
    // the client's share passes while nothing of its own waits.
    const bool roomLeft = at.bytes + size <= kPerTargetBytes - share;
    const bool withinShare = own == 0 || own + size <= share;
    if (!roomLeft || !withinShare) {
        *waiting = withinShare ? at.bytes : own;
        if (at.bytes == 0) byTarget_.erase(target);
        return false;
    }
    *waiting = own;
    byPair_[{target, tag.client}] = own + size;
    at.bytes += size;
    if (own == 0) ++at.holders;
    tag.target = target;
    tag.counted = static_cast<uint32_t>(size);
    memcpy(tagOf(copy.get()), &tag, sizeof tag);
    return true;
}

void ForwardLedger::releaseMessage(MessageHeader* m) {
    ForwardTag tag = readTag(m);
    if (tag.counted != 0) {
        MutexLock l(&mu_);
        auto target = byTarget_.find(tag.target);
        auto pair = byPair_.find({tag.target, tag.client});
        if (pair != byPair_.end() && (pair->second -= tag.counted) == 0) {
            byPair_.erase(pair);
            if (target != byTarget_.end()) --target->second.holders;
        }
        if (target != byTarget_.end() && (target->second.bytes -= tag.counted) == 0) {
            byTarget_.erase(target);
        }
    }
    // A plain block with a longer tail: the frame reserve starts it.
    freeMessage(m);
}

}  // namespace kestrun
