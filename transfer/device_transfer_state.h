// DeviceTransferState: the transfer engine's part of one managed device.
//
// The device record holds one of these from addDevice until unmanageDevice
// and must not free it before the engine's three per-device threads have been
// stopped (TransferEngine::stop*). Lock order: the device list's lock, then
// any lock in here; none of them is held across an ioctl or a callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/mutex.h"
#include "core/queue.h"
#include "core/thread.h"
#include "transfer/completion.h"
#include "transfer/device_request.h"
#include "transfer/inflight_urbs.h"
#include "transfer/usbfs_handle.h"

namespace kestrun {

// The worker's input: a Queue that refuses requests once it is closed, so
// that nothing queued after the stop marker is left unanswered.
//
// A request that only submits may also be carried out by the thread that
// hands it over (an inline run), when the device is idle: its worker runs,
// nothing is queued and nothing is being carried out. Requests still run one
// at a time and in the order they were handed over: a request queued while
// an inline run goes on waits for it in the worker (beginRun), and no inline
// run starts while a queued request is waiting or running.
class RequestQueue {
  public:
    // false when closed: the caller answers the request itself.
    [[nodiscard]] bool push(DeviceRequest* request) EXCLUDES(mu_);
    // The next request; NULL is the stop marker.
    DeviceRequest* pop() { return queue_.queuePop(); }
    // The next request without waiting; false when the queue is empty.
    bool tryPop(DeviceRequest** request) { return queue_.queueTryPop(request); }
    // Appends the stop marker; later pushes and inline runs are refused.
    void close() EXCLUDES(mu_);
    size_t count() { return queue_.queueCount(); }

    // The worker has started: inline runs may begin.
    void workerStarted() EXCLUDES(mu_);
    // true: the caller carries its request out now and then calls endInline.
    [[nodiscard]] bool beginInline() EXCLUDES(mu_);
    void endInline() EXCLUDES(mu_);
    // The worker, around each request it popped: waits for an inline run
    // that began before the request was queued.
    void beginRun() EXCLUDES(mu_);
    void endRun() EXCLUDES(mu_);
    // Waits for an inline run still going on (the stop, after the worker is
    // joined: the device's state must outlive the run).
    void waitInlineDone() EXCLUDES(mu_);
    // Nothing queued and nothing being carried out.
    bool idle() EXCLUDES(mu_);

  private:
    Mutex mu_;  // before queue_'s own lock
    CondVar inlineDone_{&mu_};
    bool closed_ GUARDED_BY(mu_) = false;
    bool workerStarted_ GUARDED_BY(mu_) = false;
    bool inlineRunning_ GUARDED_BY(mu_) = false;
    // Requests queued and not yet carried out by the worker.
    size_t pending_ GUARDED_BY(mu_) = 0;
    // Pushed only under mu_, by a thread that keeps the device's state alive
    // (the device list's lock, or a call reference on its handle).
    Queue<DeviceRequest> queue_{WakeOrder::kAfterUnlock};
};

// The completion dispatcher's input, in the order the worker queued items.
class CompletionQueue {
  public:
    // false when closed: the caller sends the item to the cancel path.
    [[nodiscard]] bool push(CompletionItem* item) EXCLUDES(mu_);
    // Appends the stop marker; later pushes are refused.
    void close() EXCLUDES(mu_);
    // Waits for the next item (1, *item NULL for the stop marker). With
    // waitingItems, also returns 0 when woken or after timeoutMs, so the
    // dispatcher can look at the items it holds.
    int waitNext(CompletionItem** item, bool waitingItems, int timeoutMs) EXCLUDES(mu_);
    // The reaper's nudge after reaping a URB the dispatcher may wait for.
    void wake() EXCLUDES(mu_);
    void waitEmpty() EXCLUDES(mu_);
    size_t count() EXCLUDES(mu_);

  private:
    Mutex mu_;
    CondVar changed_{&mu_};
    CondVar empty_{&mu_};
    std::deque<CompletionItem*> items_ GUARDED_BY(mu_);
    bool closed_ GUARDED_BY(mu_) = false;
    bool woken_ GUARDED_BY(mu_) = false;
};

class DeviceTransferState {
  public:
    // sysfsPath names the device in log lines; openings (the device table's)
    // numbers the handle's openings among every record's.
    DeviceTransferState(uint32_t deviceAddress, std::unique_ptr<Usbfs> usbfs, std::string sysfsPath,
                        HandleOpenings* openings = nullptr);
    // Requires every thread stopped; closes the handle and answers what is
    // left (releaseLeftovers).
    ~DeviceTransferState();
    DeviceTransferState(const DeviceTransferState&) = delete;
    DeviceTransferState& operator=(const DeviceTransferState&) = delete;

    const uint32_t deviceAddress;
    const std::string sysfsPath;

    UsbfsHandle handle;
    RequestQueue requestQueue;
    // URBs submitted and not yet reaped, in submission order, and the
    // deadlines of the control URBs among them.
    InflightUrbs inflightUrbs;
    CompletionQueue completionQueue;

    std::atomic<bool> reaperStop{false};
    // Set while a reaper runs for the device, cleared when it ends (stopped,
    // or on its own: unplugged, a reap error, the handle closed): without
    // one, transfers are answered -19 instead of being submitted (nobody
    // would reap them).
    std::atomic<bool> reaperRunning{false};
    // Set while the dispatcher holds items waiting for their URBs.
    std::atomic<bool> dispatcherWaiting{false};
    // monotonicNowNs() when the worker last finished a request;
    // 0 = never.
    std::atomic<int64_t> lastRequestTimeNs{0};
    // The connection that holds the device's binding, 0 for none: set by the
    // bind together with its binding record and cleared by the unbind
    // together with its removal, so that a request's holder check needs no
    // look-up of its own.
    std::atomic<uint16_t> holderConnectionId{0};
    // The device takes transfer buffers mapped from its handle: set by each
    // capture's probe, cleared when a mapping is refused with EACCES.
    std::atomic<bool> zeroCopyAllowed{false};

    Thread workerThread;
    Thread reaperThread;
    Thread completionThread;

    // URBs in flight on one endpoint (low 8 bits).
    size_t countInflightUrbs(uint32_t endpoint);
    // Discards every URB in flight for kAllEndpoints, else those whose
    // endpoint byte equals endpoint (any other word above 255 matches none).
    // Each failed discard is logged with reason (but ENODEV).
    static constexpr uint32_t kAllEndpoints = 0xffffffff;
    void discardUrbs(uint32_t endpoint, const char* reason);
    // After a failed discard: silent for ENODEV, a warning otherwise.
    void logDiscardUrbError(usbdevfs_urb* urb, const char* reason, int error);

    // Items the dispatcher still held when it stopped, whose URBs were never
    // reaped: answered by releaseLeftovers.
    void abandonItem(CompletionItem* item) EXCLUDES(abandonedMu_);

    // With every thread stopped and the handle closed: frees the URBs still
    // in flight, answers their transfers (and abandonedItems) -19, returns
    // how many URBs.
    size_t releaseLeftovers() EXCLUDES(abandonedMu_);

    // A hand-back: the reaper is stopped and the handle closed, the worker
    // and the dispatcher still run. Nobody reaps the URBs listed now: the
    // close killed them, or, when a mapping kept the file open, they were
    // discarded and not given back in time (TransferEngine::
    // closeDeviceHandle). Each is taken as reaped with -19, so that its
    // transfer is answered once, by whoever completes its count (here, or
    // the dispatcher for a transfer whose submission failed part-way).
    // Returns how many URBs.
    size_t releaseDeadUrbs();

  private:
    Mutex abandonedMu_;
    std::vector<CompletionItem*> abandonedItems_ GUARDED_BY(abandonedMu_);
};

}  // namespace kestrun
