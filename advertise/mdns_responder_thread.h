// mdnsResponderThread: publishes the service through the built-in responder
// and starts it afresh when ipChangeMonitorThread reports a new IPv4 address.
//
// Cycle: initialise, register, run events until stopped or an address
// change, deregister (goodbyes), shut down, wait, initialise again. A failed
// initialisation ends the thread for good. Owned by the advertisement; start
// and stop are called from the main thread.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "advertise/mdns_responder.h"
#include "core/event_fd.h"
#include "core/mutex.h"
#include "core/thread.h"

namespace kestrun {

struct ResponderSettings {
    std::string instanceName;  // dnssdInstanceName, computed at start
    std::string serialNumber;  // the TXT string
    uint32_t listenPort = 0;
    bool tls = false;  // "_ssl" service type prefix
    // Pause between a shutdown and the next initialisation.
    std::chrono::milliseconds restartDelay{5000};
    // Longest wait of one event-loop step; negative: none (the responder's
    // own next work, a packet, a stop or an address change ends it).
    std::chrono::milliseconds stepTimeout{-1};
};

class MdnsResponderThread final : private RegistrationListener {
  public:
    MdnsResponderThread(ResponderFactory factory, ResponderSettings settings);
    ~MdnsResponderThread() override;
    MdnsResponderThread(const MdnsResponderThread&) = delete;
    MdnsResponderThread& operator=(const MdnsResponderThread&) = delete;

    // Creates the thread: 0 when it runs (or ran already), else the -errno of
    // the thread the system refused.
    [[nodiscard]] int start();
    // Sets the stop flag and joins the thread when it was created.
    void stop();

    // Set by the thread itself as its first step.
    bool started() const { return mdnsThreadStarted_.load(); }
    bool created() const { return thread_.joinable(); }
    // Set by the thread as its last step.
    bool ended() const { return ended_.load(); }
    // For tests: how many times the responder registered the service.
    int registrations() const { return registrations_.load(); }

  private:
    void mdnsResponderThread();
    int registerDnssdService(MdnsResponder& responder, const std::string& type);
    void dnssdRegistrationCallback(RegistrationStatus status, int code) override;
    // Waits restartDelay; false when stopped.
    bool waitBeforeRestart() EXCLUDES(waitMu_);
    // Ends the running responder's step: a stop or an address change.
    void wakeResponder() EXCLUDES(waitMu_);

    const ResponderFactory factory_;
    const ResponderSettings settings_;

    Thread thread_;
    std::atomic<bool> mdnsThreadStarted_{false};
    std::atomic<bool> mdnsStopRequested_{false};
    std::atomic<bool> ipAddressChanged_{false};
    std::atomic<bool> ipMonitorStop_{false};
    std::atomic<int> registrations_{0};
    std::atomic<bool> ended_{false};

    // Wakes the restart wait early on stop, and the responder's step.
    Mutex waitMu_;
    CondVar waitCv_{&waitMu_};
    MdnsResponder* wakeable_ GUARDED_BY(waitMu_) = nullptr;
    // Ends the address watcher's wait.
    EventFd ipMonitorWake_;

    // Responder-thread only.
    MdnsResponder* current_ = nullptr;
    std::string serviceType_;
};

}  // namespace kestrun
