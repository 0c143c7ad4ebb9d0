/*
 * Runs two threads around one queue. The monitor thread opens and binds the uevent source, waits
 * for it to become readable and drains it, keeping only datagrams from an accepted sender that
 * parse into an event. Each kept event is pushed onto the queue on the heap. The consumer thread
 * pops events in order, hands each to the sink and deletes it. Stopping sets a flag and wakes each
 * thread: wakeWait for the monitor, a null entry for the consumer. A receive-buffer overrun
 * becomes a rescan event, queued behind the events that came before it.
 */
#include "devices/hotplug.h"

#include <cerrno>
#include <cstring>

#include "core/log.h"

namespace kestrun {

HotplugMonitor::HotplugMonitor(std::unique_ptr<UeventSource> source, HotplugSink* sink,
                               bool udevMode)
    : source_(std::move(source)), sink_(sink), udevMode_(udevMode) {}

HotplugMonitor::~HotplugMonitor() {
    stopMonitor();
    stopConsumer();
}

int HotplugMonitor::startMonitor() {
    // Starting twice is harmless: a thread already running is left alone and 0 is returned.
    if (monitorThread_.joinable()) return 0;
    // Cleared here so that a start after a stop runs the loop again.
    hotplugMonitorStop_.store(0);
    return monitorThread_.start("hotplugMonitor", [this] { hotplugMonitorThread(); });
}

int HotplugMonitor::startConsumer() {
    if (consumerThread_.joinable()) return 0;
    hotplugConsumerStop_.store(0);
    return consumerThread_.start("hotplugProcess", [this] { hotplugProcessingThread(); });
}

void HotplugMonitor::stopMonitor() {
    hotplugMonitorStop_.store(1);
    // Only a running thread is waiting on the source; the wake ends its indefinite wait so the
    // loop can see the flag.
    if (monitorThread_.joinable()) source_->wakeWait();
    monitorThread_.join();
}

void HotplugMonitor::stopConsumer() {
    hotplugConsumerStop_.store(1);
    if (consumerThread_.joinable()) {
        // A consumer blocked on an empty queue gets this null and returns; one busy with an event
        // sees the flag after that event instead.
        hotplugQueue_.queuePush(nullptr);
        consumerThread_.join();
    }
    // Whatever was still queued, unseen by the sink, is dropped here.
    hotplugQueue_.queueClearFree();
}

void HotplugMonitor::queueEvent(HotplugEvent event) {
    // The queue owns the copy until the consumer deletes it, or until stopConsumer clears the
    // queue.
    hotplugQueue_.queuePush(new HotplugEvent(std::move(event)));
}

void HotplugMonitor::hotplugMonitorThread() {
    int r = source_->openSocket();
    if (r < 0) {
        logError("Error %d opening netlink socket for monitoring kernel events, %s", -r,
                 strerror(-r));
        return;
    }
    // The udev flag picks which multicast group is heard, and the same flag later picks which
    // senders and formats are accepted.
    r = source_->bindGroup(udevMode_ ? kUeventGroupUdev : kUeventGroupKernel);
    if (r < 0) {
        logError("Error %d binding netlink socket for monitoring kernel events, %s", -r,
                 strerror(-r));
        return;
    }
    while (hotplugMonitorStop_.load() == 0) {
        // Until a datagram comes or the stop wakes the wait.
        r = source_->waitReadable(-1);
        // A signal meant for the process may land on this thread.
        if (r == -EINTR || r == 0) continue;
        if (r < 0) {
            logError("Error %d polling netlink socket for kernel events, %s", -r, strerror(-r));
            return;
        }
        // A nonzero result is a receive failure that was already logged; the thread ends rather
        // than retry.
        if (readUeventMessages() != 0) return;
    }
}

int HotplugMonitor::readUeventMessages() {
    for (;;) {
        uint8_t buf[kUeventBufferSize] = {};
        UeventSender sender;
        ssize_t n = source_->receive(buf, sizeof(buf), &sender);
        if (n == -EINTR) continue;
        if (n == -ENOBUFS) {
            // The kernel dropped reports: which ones is unknown, so look at
            // sysfs again once the events before the gap are handled.
            logWarning(
                "Warning, kernel events were lost (receive buffer overrun), rescanning "
                "devices");
            HotplugEvent rescan;
            rescan.rescan = true;
            queueEvent(std::move(rescan));
            continue;
        }
        // The socket is drained; back to the wait.
        if (n == -EAGAIN) return 0;
        if (n < 0) {
            // The socket would stay readable with the same error: the monitor
            // ends (logged) rather than spin.
            logError("Error %d receiving kernel event, %s", static_cast<int>(-n),
                     strerror(static_cast<int>(-n)));
            return static_cast<int>(n);
        }
        // A datagram from a sender not accepted in this mode is dropped unparsed.
        if (!ueventSenderAccepted(udevMode_, sender)) continue;
        HotplugEvent event;
        // Only a parse result of 1 yields an event; any other result is dropped.
        if (parseUeventMessage(buf, static_cast<size_t>(n), udevMode_, &event) == 1) {
            queueEvent(std::move(event));
        }
    }
}

void HotplugMonitor::hotplugProcessingThread() {
    while (hotplugConsumerStop_.load() == 0) {
        HotplugEvent* event = hotplugQueue_.queuePop();
        // The null entry from stopConsumer.
        if (event == nullptr) return;
        if (event->rescan) {
            sink_->rescan();
        } else if (event->add != 0) {
            sink_->deviceAdded(event->devpath);
        } else {
            sink_->deviceRemoved(event->devpath);
        }
        // Deleted only after the sink returns, so the devpath reference it was given stays valid
        // for the whole call.
        delete event;
    }
}

}  // namespace kestrun
