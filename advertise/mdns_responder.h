// What the responder thread needs of a multicast DNS responder: initialise,
// run its events a step at a time, register one service, rename it after a
// name conflict, deregister it with goodbyes, shut down.
//
// Every call but wake, and every callback, happens on the responder thread;
// an implementation needs no locks of its own beyond what wake needs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "advertise/dnssd_record.h"

namespace kestrun {

// Outcome of a registration or rename, as reported to the callback.
enum class RegistrationStatus {
    kRegistered,    // the name is ours on the network
    kNameConflict,  // someone else holds the name: rename and register again
    kFailed,        // anything else; code carries the responder's error
};

class RegistrationListener {
  public:
    virtual ~RegistrationListener() = default;
    // Called on the responder thread, from inside runStep or registerService.
    virtual void dnssdRegistrationCallback(RegistrationStatus status, int code) = 0;
};

class MdnsResponder {
  public:
    virtual ~MdnsResponder() = default;

    // Opens the sockets, lists the interfaces and picks the host name.
    // 0, or the responder's (negative) error code.
    [[nodiscard]] virtual int init() = 0;

    // Registers record in "local." on every interface; the outcome arrives
    // through listener. 0, or a negative error code when it is refused at once.
    [[nodiscard]] virtual int registerService(const DnssdRecord& record,
                                              RegistrationListener* listener) = 0;

    // Picks the responder's next variant of the instance name and registers
    // again. 0 or a negative error code.
    [[nodiscard]] virtual int renameService() = 0;

    // Runs due work and waits for the sockets until the responder's next due
    // work, for at most maxWait (negative: no bound), or until wake. 0 on
    // success (an interrupted wait included), negative when the responder can
    // no longer run.
    [[nodiscard]] virtual int runStep(std::chrono::milliseconds maxWait) = 0;

    // Ends the wait of a runStep in progress, or of the next one, at once.
    // Any thread, between init and shutdown.
    virtual void wake() = 0;

    // Withdraws the service with goodbye records.
    virtual void deregisterService() = 0;

    // Sends what is still queued (goodbyes included), releases the records
    // and closes the sockets. The object may be destroyed afterwards.
    virtual void shutdown() = 0;

    // The instance name as registered last (after renames).
    virtual std::string registeredName() const = 0;
};

// Makes a fresh responder for each cycle of the responder thread.
using ResponderFactory = std::function<std::unique_ptr<MdnsResponder>()>;

}  // namespace kestrun
