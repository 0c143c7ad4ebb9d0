// Network services. Exactly two run at a time: a listener that accepts
// clients and a reverse service that connects out to configured clients,
// both plain TCP or, with SSLCert, both TLS. main drives them through the
// list actions below, from the main thread only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/event_fd.h"
#include "core/thread.h"

namespace kestrun {

class ServiceObject {
  public:
    virtual ~ServiceObject() = default;

    virtual void init() = 0;
    virtual void destroy() = 0;
    // Prepares the service; a listener stores the TCP port it bound through
    // port. Non-zero on success.
    virtual int open(uint32_t* port) = 0;
    // Starts the service thread; 0 when started.
    virtual int start() = 0;
    // Sets stopFlag, joins the thread, clears stopFlag. wait is not used:
    // the join always waits.
    virtual void stop(uint8_t wait) = 0;
    // Frees what open prepared; only after a failed start-up.
    virtual void release() = 0;

    const char* name() const { return name_; }

  protected:
    explicit ServiceObject(const char* name);
    int startThread(std::function<void()> body) { return thread_.start(name_, std::move(body)); }
    // wake, when given, runs once stopFlag is set and before the join: for
    // what the thread may be waiting on that the flag alone does not end.
    // stopFd() is made readable first.
    void stopThread(const std::function<void()>& wake = nullptr);
    bool stopRequested() const { return stopFlag_.load() != 0; }
    // Readable from the stop on, for a thread that waits in poll: -1 when
    // the system gave no descriptor (the thread then looks at the flag at a
    // time-out of its own).
    int stopFd() const { return stopWake_.fd(); }

  private:
    Thread thread_;
    std::atomic<uint8_t> stopFlag_{0};
    EventFd stopWake_;
    char name_[35];
};

using ServiceList = std::vector<std::unique_ptr<ServiceObject>>;

class ConnectionList;

// The two services of the configured kind, listener first; their clients
// join connections.
ServiceList makeServiceList(bool tls, ConnectionList& connections);

void serviceInitAction(ServiceList& list);
// Opens in list order while every open so far succeeded; 1 when all did.
[[nodiscard]] int serviceOpenAction(ServiceList& list, uint32_t* listenPort);
void serviceStartAction(ServiceList& list);
void serviceStopAction(ServiceList& list, uint8_t wait);
void serviceReleaseAction(ServiceList& list);
void serviceDestroyAction(ServiceList& list);

}  // namespace kestrun
