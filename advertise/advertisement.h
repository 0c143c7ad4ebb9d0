// The advertisement's start and stop steps: the avahi service file where the
// avahi daemon runs, else the built-in responder thread.
//
// Both steps run on the main thread: start once after the network services
// have started, stop during shutdown before the connections are removed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "advertise/mdns_responder.h"
#include "advertise/mdns_responder_thread.h"

namespace kestrun {

struct AdvertisementParams {
    std::string serialNumber;
    bool tls = false;                  // SSLCert is set
    uint32_t listenPort = 0;           // the port the listener bound
    bool preferIpv6 = false;           // -i: protocol of the service file
    bool hasAvahiServicesDir = false;  // found by platform detection
    bool useAvahi = true;              // UseAVAHI, as read at start-up
};

class Advertisement {
  public:
    // factory makes the built-in responder; the daemon passes avahi's.
    explicit Advertisement(ResponderFactory factory);
    ~Advertisement();

    void startAdvertisement(const AdvertisementParams& params);
    void stopAdvertisement();

    bool useAvahi() const { return useAvahi_; }
    bool avahiFileWritten() const { return avahiFileWritten_; }
    const std::string& dnssdInstanceName() const { return dnssdInstanceName_; }
    // The responder thread, when one was made; for tests.
    MdnsResponderThread* responderThread() { return responder_.get(); }

    // Tests shorten the responder's pauses.
    void setResponderTimingForTesting(std::chrono::milliseconds restartDelay,
                                      std::chrono::milliseconds stepTimeout);

  private:
    void startResponder(const AdvertisementParams& params);

    const ResponderFactory factory_;
    bool useAvahi_ = false;
    bool avahiFileWritten_ = false;
    std::string dnssdInstanceName_;
    std::chrono::milliseconds restartDelay_{5000};
    std::chrono::milliseconds stepTimeout_{-1};
    std::unique_ptr<MdnsResponderThread> responder_;
};

// The daemon's built-in responder: avahi-core, its log routed into ours (the
// routing is set up when the first responder is made).
ResponderFactory daemonResponderFactory();

}  // namespace kestrun
