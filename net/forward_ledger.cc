#include "net/forward_ledger.h"

#include <cstdlib>
#include <cstring>

namespace kestrun {

namespace {

// Behind the payload, copied in and out (it is not aligned there).
struct ForwardTag {
    uint16_t sender;
    uint16_t target;
    uint32_t counted;  // bytes counted against the pair; 0 until admitted
};

uint8_t* tagOf(MessageHeader* m) {
    return messagePayload(m) + m->payloadLength;
}

ForwardTag readTag(MessageHeader* m) {
    ForwardTag tag;
    memcpy(&tag, tagOf(m), sizeof tag);
    return tag;
}

void countOff(std::map<std::pair<uint16_t, uint16_t>, size_t>& byPair,
              std::map<uint16_t, size_t>& byTarget, const ForwardTag& tag) {
    auto pair = byPair.find({tag.target, tag.sender});
    if (pair != byPair.end() && (pair->second -= tag.counted) == 0) byPair.erase(pair);
    auto target = byTarget.find(tag.target);
    if (target != byTarget.end() && (target->second -= tag.counted) == 0) byTarget.erase(target);
}

}  // namespace

MessagePtr ForwardLedger::copyToForward(uint16_t sender, const MessageHeader* m) {
    const size_t size = messageSize(m);
    auto* block = static_cast<uint8_t*>(malloc(kFrameReserve + size + sizeof(ForwardTag)));
    if (block == nullptr) abort();
    memset(block, 0, kFrameReserve);
    auto* copy = reinterpret_cast<MessageHeader*>(block + kFrameReserve);
    memcpy(copy, m, size);
    ForwardTag tag{sender, 0, 0};
    memcpy(tagOf(copy), &tag, sizeof tag);
    return MessagePtr(copy, this);
}

bool ForwardLedger::admit(const MessagePtr& copy, uint16_t target, size_t* waiting) {
    ForwardTag tag = readTag(copy.get());
    const size_t size = messageSize(copy.get());
    MutexLock l(&mu_);
    auto pair = byPair_.find({target, tag.sender});
    const size_t fromSender = pair != byPair_.end() ? pair->second : 0;
    auto all = byTarget_.find(target);
    const size_t atTarget = all != byTarget_.end() ? all->second : 0;
    // One forward past the sender's share passes while nothing of its own
    // waits there, so no honest size is refused for ever; past the target's
    // total none does, so what others forward never holds more of the
    // target's queue than that.
    if (fromSender != 0 && fromSender + size > kPerSenderBytes) {
        *waiting = fromSender;
        return false;
    }
    if (atTarget + size > kPerTargetBytes) {
        *waiting = atTarget;
        return false;
    }
    *waiting = fromSender;
    byPair_[{target, tag.sender}] = fromSender + size;
    byTarget_[target] = atTarget + size;
    tag.target = target;
    tag.counted = static_cast<uint32_t>(size);
    memcpy(tagOf(copy.get()), &tag, sizeof tag);
    return true;
}

void ForwardLedger::releaseMessage(MessageHeader* m) {
    ForwardTag tag = readTag(m);
    if (tag.counted != 0) {
        MutexLock l(&mu_);
        countOff(byPair_, byTarget_, tag);
    }
    // A plain block with a longer tail: the frame reserve starts it.
    freeMessage(m);
}

}  // namespace kestrun
