#include "advertise/mdns_responder_thread.h"

#include "advertise/ip_change_monitor.h"
#include "core/log.h"

namespace kestrun {

MdnsResponderThread::MdnsResponderThread(ResponderFactory factory, ResponderSettings settings)
    : factory_(std::move(factory)), settings_(std::move(settings)) {}

MdnsResponderThread::~MdnsResponderThread() {
    stop();
}

int MdnsResponderThread::start() {
    if (thread_.joinable()) return 0;
    mdnsStopRequested_ = false;
    return thread_.start("mdnsResponder", [this] { mdnsResponderThread(); });
}

void MdnsResponderThread::stop() {
    {
        MutexLock l(&waitMu_);
        mdnsStopRequested_ = true;
        waitCv_.signalAll();
        if (wakeable_ != nullptr) wakeable_->wake();
    }
    thread_.join();
}

void MdnsResponderThread::wakeResponder() {
    MutexLock l(&waitMu_);
    if (wakeable_ != nullptr) wakeable_->wake();
}

bool MdnsResponderThread::waitBeforeRestart() {
    const auto until = std::chrono::steady_clock::now() + settings_.restartDelay;
    MutexLock l(&waitMu_);
    while (!mdnsStopRequested_.load()) {
        if (!waitCv_.waitUntil(&waitMu_, until)) return !mdnsStopRequested_.load();
    }
    return false;
}

void MdnsResponderThread::mdnsResponderThread() {
    // Mark the thread started; the address watcher beside it.
    mdnsThreadStarted_ = true;
    ipMonitorStop_ = false;
    Thread watcher;
    // Without the watcher the responder still runs; it only misses new
    // addresses.
    (void)watcher.start("ipChangeMonitor", [this] {
        IpChangeMonitor::ipChangeMonitorThread(
            ipMonitorStop_,
            [this](const AddressEvent&) {
                ipAddressChanged_ = true;
                wakeResponder();
            },
            {}, ipMonitorWake_.fd());
    });

    while (!mdnsStopRequested_.load()) {
        // A fresh responder for each start.
        std::unique_ptr<MdnsResponder> responder = factory_();
        int rc = responder->init();
        if (rc != 0) {
            logError("Error %d initializing the mDNS system", rc);
            break;
        }
        // Changes seen while down are covered by this fresh start.
        ipAddressChanged_ = false;
        // The setting is read afresh for every start.
        serviceType_ = getServiceType(settings_.tls);
        current_ = responder.get();
        {
            // From here a stop or an address change ends its steps' waits.
            MutexLock l(&waitMu_);
            wakeable_ = responder.get();
        }
        // Register, then run until stopped or an address changes.
        if (registerDnssdService(*responder, serviceType_) == 0) {
            while (!mdnsStopRequested_.load() && !ipAddressChanged_.load()) {
                if (responder->runStep(settings_.stepTimeout) < 0) break;
            }
            responder->deregisterService();
        }
        {
            MutexLock l(&waitMu_);
            wakeable_ = nullptr;
        }
        // Shut the responder down.
        responder->shutdown();
        current_ = nullptr;
        responder.reset();
        // Wait before the next start, unless stopped.
        if (!waitBeforeRestart()) break;
    }
    // Stop the address watcher.
    ipMonitorStop_ = true;
    ipMonitorWake_.signal();
    watcher.join();
    ipMonitorWake_.clear();
    ended_ = true;
}

int MdnsResponderThread::registerDnssdService(MdnsResponder& responder, const std::string& type) {
    DnssdRecord record{settings_.instanceName, type, settings_.serialNumber, settings_.listenPort};
    int rc = responder.registerService(record, this);
    if (rc != 0)
        logError("There was an error registering the dnssd service %ld", static_cast<long>(rc));
    return rc;
}

void MdnsResponderThread::dnssdRegistrationCallback(RegistrationStatus status, int code) {
    switch (status) {
        case RegistrationStatus::kRegistered:
            registrations_.fetch_add(1);
            logDebug("dnssd service \"%s\" registered", current_->registeredName().c_str());
            break;
        case RegistrationStatus::kNameConflict: {
            int rc = current_->renameService();
            if (rc != 0) logError("Error %d renaming dnssd service", rc);
            break;
        }
        case RegistrationStatus::kFailed: {
            std::string full = current_->registeredName() + "." + serviceType_ + ".local.";
            logWarning("mdns callback: %s Unknown Status %ld", full.c_str(),
                       static_cast<long>(code));
            break;
        }
    }
}

}  // namespace kestrun
