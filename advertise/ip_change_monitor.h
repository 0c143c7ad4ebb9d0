// Watches the kernel's IPv4 address notifications (rtnetlink) and reports an
// (interface, address) pair the machine did not have before, so that the
// responder can announce the service afresh.
//
// Only a new pair counts: the kernel repeats RTM_NEWADDR for an address it
// already has whenever its lifetimes are refreshed (every DHCP renewal) or
// it is replaced, and restarting the responder then would drop the record
// from every client for seconds.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <utility>
#include <vector>

namespace kestrun {

struct AddressEvent {
    bool added;  // RTM_NEWADDR; false for RTM_DELADDR
    uint32_t ifIndex;
    uint32_t address;  // IFA_LOCAL, network byte order
    bool operator==(const AddressEvent&) const = default;
};

// Walks the netlink messages of one datagram: stops at NLMSG_DONE, at a
// message shorter than its header or longer than the bytes left; reads the
// attributes of each IPv4 RTM_NEWADDR/RTM_DELADDR within that message's own
// length. Appends one event per message that carries a 4-byte IFA_LOCAL.
void parseAddressMessages(const uint8_t* data, size_t size, std::vector<AddressEvent>& out);

// The IPv4 addresses the machine has, by interface.
class KnownAddresses {
  public:
    // Remembers the addresses present now (from the kernel's address list).
    void seedFromSystem();
    // Applies one event; true when it adds a pair that was not known.
    bool apply(const AddressEvent& event);

  private:
    std::set<std::pair<uint32_t, uint32_t>> pairs_;
};

class IpChangeMonitor {
  public:
    using Callback = std::function<void(const AddressEvent&)>;

    // The thread body: runs until stop is set, calling onNewAddress on this
    // thread for every new pair. onListening, when given, runs once the
    // socket is subscribed and the present addresses are known: changes from
    // then on are seen. stopFd, made readable once stop is set, ends the wait
    // at once; without one (-1) stop is tested at least once a second.
    static void ipChangeMonitorThread(const std::atomic<bool>& stop, const Callback& onNewAddress,
                                      const std::function<void()>& onListening = {},
                                      int stopFd = -1);
};

}  // namespace kestrun
