/*
 * Chooses and runs the server's DNS-SD announcement. With UseAVAHI on, it writes the avahi
 * daemon's service file when the services directory exists and the write succeeds; otherwise it
 * starts a responder thread built by the injected factory. useAvahi_ and avahiFileWritten_ record
 * which path start took, and stopAdvertisement undoes only that path.
 */
#include "advertise/advertisement.h"

#include "advertise/avahi_responder.h"
#include "advertise/avahi_service_file.h"
#include "advertise/dnssd_record.h"
#include "core/command_line.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/property_store.h"
#include "core/settings.h"

namespace kestrun {

Advertisement::Advertisement(ResponderFactory factory) : factory_(std::move(factory)) {}

Advertisement::~Advertisement() {
    stopAdvertisement();
}

void Advertisement::setResponderTimingForTesting(std::chrono::milliseconds restartDelay,
                                                 std::chrono::milliseconds stepTimeout) {
    restartDelay_ = restartDelay;
    stepTimeout_ = stepTimeout;
}

void Advertisement::startAdvertisement(const AdvertisementParams& params) {
    // Nothing to announce when UseAVAHI is off.
    useAvahi_ = params.useAvahi;
    // useAvahi_ doubles as the started flag: while it is false, stopAdvertisement returns at once
    // and undoes nothing.
    if (!useAvahi_) return;
    // The instance name, read afresh for each start.
    dnssdInstanceName_ = getDnsFriendlyName(params.tls);
    avahiFileWritten_ = false;
    // The avahi service file, when avahi reads one.
    if (params.hasAvahiServicesDir && getBoolProperty("UseAVAHIServiceFile", "1")) {
        if (avahiServicesDirExists()) {
            dnssdInstanceName_ = getDnsFriendlyName(params.tls);
            DnssdRecord record{dnssdInstanceName_, getServiceType(params.tls), params.serialNumber,
                               params.listenPort};
            // A 0 means the file was already unlinked, so falling through leaves no stale file
            // behind the built-in responder.
            if (writeAvahiServiceFile(formatAvahiServiceFile(record, params.preferIpv6)) == 1) {
                avahiFileWritten_ = true;
                return;
            }
        }
        // Reached when the directory is missing or the write failed; both cases go on to the
        // built-in responder.
        logInfo("Linux AVAHI daemon not installed, using built-in mdns server instead");
    }
    // Otherwise the built-in responder.
    startResponder(params);
}

void Advertisement::startResponder(const AdvertisementParams& params) {
    ResponderSettings settings;
    settings.instanceName = dnssdInstanceName_;
    settings.serialNumber = params.serialNumber;
    settings.listenPort = params.listenPort;
    settings.tls = params.tls;
    // 5000 ms and -1 unless setResponderTimingForTesting ran before this start; a later call does
    // not reach a thread already made.
    settings.restartDelay = restartDelay_;
    settings.stepTimeout = stepTimeout_;
    responder_ = std::make_unique<MdnsResponderThread>(factory_, std::move(settings));
    // A thread that cannot be created leaves the server without
    // advertisement, as a failed responder start would.
    (void)responder_->start();
}

void Advertisement::stopAdvertisement() {
    // Clearing the flag first makes a second stop, such as the destructor's after an explicit
    // stop, do nothing.
    if (!useAvahi_) return;
    useAvahi_ = false;
    if (avahiFileWritten_) {
        removeAvahiServiceFile();
        avahiFileWritten_ = false;
        return;
    }
    if (responder_ != nullptr) {
        responder_->stop();
        responder_.reset();
    }
}

// The lambda runs for every responder cycle; the once-flag inside routeAvahiLogToLogger installs
// the log hook only on the first call.
ResponderFactory daemonResponderFactory() {
    return [] {
        routeAvahiLogToLogger();
        return makeAvahiResponder();
    };
}

}  // namespace kestrun
