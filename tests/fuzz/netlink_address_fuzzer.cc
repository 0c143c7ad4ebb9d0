// libFuzzer target: one rtnetlink datagram as the address monitor receives
// it, through the message walk and the known-address set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "advertise/ip_change_monitor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<kestrun::AddressEvent> events;
    kestrun::parseAddressMessages(data, size, events);
    // Every event comes from a message of its own, and a message holds at
    // least its 16-byte header and the 8-byte address header.
    if (events.size() > size / 24) abort();
    kestrun::KnownAddresses known;
    for (const kestrun::AddressEvent& e : events) {
        bool fresh = known.apply(e);
        // The same event again never counts as new.
        if (e.added && fresh && known.apply(e)) abort();
    }
    return 0;
}
