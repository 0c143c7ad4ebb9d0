// The hot-plug monitor: hotplugMonitorThread reads uevent datagrams and
// queues each add or removal of a USB device on hotplugQueue;
// hotplugProcessingThread takes them one at a time and hands them to a
// HotplugSink (admission for an add, the DeviceManager thread for a
// removal). Reading and processing are split so the socket is drained while
// a slow admission or a removal waiting for bound clients is under way.
//
// A datagram lost to a full receive buffer is logged and answered by a
// rescan event, so no plug or unplug goes unseen.
//
// Owned by the Server; start and stop are called from the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/queue.h"
#include "core/thread.h"
#include "devices/uevent.h"
#include "devices/uevent_source.h"

namespace kestrun {

class DeviceManager;

struct AdmissionLists;

// What the consumer does with each event; called on hotplugProcessingThread.
class HotplugSink {
  public:
    virtual ~HotplugSink() = default;
    virtual void deviceAdded(const std::string& devpath) = 0;
    // Returns once the removal, if any, is finished.
    virtual void deviceRemoved(const std::string& devpath) = 0;
    // Reports were lost: unmanage what has gone, admit what has come.
    virtual void rescan() = 0;
};

class HotplugMonitor {
  public:
    HotplugMonitor(std::unique_ptr<UeventSource> source, HotplugSink* sink, bool udevMode);
    ~HotplugMonitor();  // stops both threads
    HotplugMonitor(const HotplugMonitor&) = delete;
    HotplugMonitor& operator=(const HotplugMonitor&) = delete;

    // 0 or -errno when the thread cannot be created. A socket that cannot be
    // opened or bound is logged by the thread, which then ends: the server
    // runs on without hot-plug.
    [[nodiscard]] int startMonitor();
    [[nodiscard]] int startConsumer();
    // Set the stop flag, wake the thread's wait and join.
    void stopMonitor();
    // The event in hand is finished first; events left queued are dropped.
    void stopConsumer();

    // One drain of the socket; the monitor thread's step. 0, or the -errno of
    // a receive failure other than a lost datagram (logged; the monitor ends).
    int readUeventMessages();

  private:
    void hotplugMonitorThread();
    void hotplugProcessingThread();
    void queueEvent(HotplugEvent event);

    std::unique_ptr<UeventSource> source_;
    HotplugSink* const sink_;
    const bool udevMode_;
    Queue<HotplugEvent> hotplugQueue_;
    std::atomic<uint8_t> hotplugMonitorStop_{0};
    std::atomic<uint8_t> hotplugConsumerStop_{0};
    Thread monitorThread_;
    Thread consumerThread_;
};

// The daemon's sink: admission into lists through processHotplugAdd,
// removals as WORK_UNMANAGE_DEVICE items for the one record whose sysfs path
// is the event's (never by address alone: 1-12 and 11-2 share address 112).
// lists and manager outlive the sink.
std::unique_ptr<HotplugSink> makeDeviceHotplugSink(AdmissionLists& lists, DeviceManager& manager);

}  // namespace kestrun
