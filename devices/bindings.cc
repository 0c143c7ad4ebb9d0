#include "devices/bindings.h"

namespace kestrun {

Queue<BindingRecord>& bindingList() {
    static Queue<BindingRecord> list;
    return list;
}

namespace {

template <typename Match>
std::optional<BindingRecord> findCopy(Match&& match) {
    std::optional<BindingRecord> out;
    bindingList().queueApplyFirst(match, [&](BindingRecord* b) { out = *b; });
    return out;
}

}  // namespace

std::optional<BindingRecord> bindingOfDevice(uint32_t deviceAddress) {
    return findCopy([=](BindingRecord* b) { return b->deviceAddress == deviceAddress; });
}

std::optional<BindingRecord> bindingById(uint16_t bindingId) {
    return findCopy([=](BindingRecord* b) { return b->bindingId == bindingId; });
}

uint8_t countConnectionBindings(uint16_t connectionId) {
    uint8_t n = 0;
    bindingList().queueForEach([=](BindingRecord* b) { return b->connectionId == connectionId; },
                               [&](BindingRecord*) { ++n; });
    return n;
}

std::vector<uint16_t> connectionBindingIds(uint16_t connectionId) {
    std::vector<uint16_t> ids;
    bindingList().queueForEach([=](BindingRecord* b) { return b->connectionId == connectionId; },
                               [&](BindingRecord* b) { ids.push_back(b->bindingId); });
    return ids;
}

void removeBinding(uint16_t bindingId) {
    bindingList().queueRemoveIf([=](BindingRecord* b) { return b->bindingId == bindingId; },
                                [](BindingRecord* b) { delete b; });
}

bool bindingIdInUse(uint16_t id) {
    return bindingById(id).has_value();
}

}  // namespace kestrun
