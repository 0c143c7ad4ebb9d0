/*
 * Keeps the process-wide ConnectionEvents behind an atomic pointer that starts at a do-nothing
 * instance, so connectionEvents() returns a usable object before any server sets its own.
 */
#include "net/connection_events.h"

#include <atomic>

namespace kestrun {

namespace {

class NoConnectionEvents final : public ConnectionEvents {
  public:
    bool bindingIdInUse(uint16_t) override { return false; }
    void connectionRemovalBegins(uint16_t) override {}
    int postConnectionRemoval(uint16_t, const char*) override { return 0; }
};

NoConnectionEvents gNoEvents;
std::atomic<ConnectionEvents*> gEvents{&gNoEvents};

}  // namespace

ConnectionEvents& connectionEvents() {
    return *gEvents.load(std::memory_order_acquire);
}

void setConnectionEvents(ConnectionEvents* events) {
    // Null restores the do-nothing events; this release store pairs with connectionEvents' acquire
    // load, so readers see the object fully built.
    gEvents.store(events != nullptr ? events : &gNoEvents, std::memory_order_release);
}

}  // namespace kestrun
