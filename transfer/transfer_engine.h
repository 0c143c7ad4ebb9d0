// TransferEngine: carries out the device requests of every managed device.
//
// Per device (DeviceTransferState): a worker thread "op%u" takes requests
// one at a time and submits URBs (a transfer that finds the device idle is
// submitted by the thread handing it over, in the same order); a reaper
// thread "rt%u" reaps them, completes transfers and discards control URBs
// whose ControlTimeout has passed; a completion dispatcher completes
// transfers whose submission failed and the control requests done by ioctl.
// Process-wide: the cancel-pending thread answers transfers of devices that
// are gone. No thread is started per request or per URB.
//
// A thread that cannot be created is logged here ("Failed to create %s due
// to error %d (%s)", but the cancel-pending thread, which main logs) and its
// start returns 0; the device then answers what that thread would have
// carried out with -19.
//
// The engine reaches devices only through a DeviceDirectory (the device list)
// and carries out device operations (reset, halt clearing, configuration)
// through DeviceOperations; replies leave through each request's completion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "core/queue.h"
#include "core/thread.h"
#include "transfer/completion.h"
#include "transfer/device_request.h"
#include "transfer/device_transfer_state.h"
#include "transfer/urb_builder.h"
#include "transfer/usbfs_memory.h"
#include "transfer/zero_copy_buffers.h"

namespace kestrun {

// The device list as the engine sees it.
class DeviceDirectory {
  public:
    virtual ~DeviceDirectory() = default;
    // Calls fn with the device's transfer state under the device list's lock
    // (fn takes only inner locks and never blocks). false when the device is
    // not listed or has no transfer state.
    virtual bool withTransferState(uint32_t deviceAddress,
                                   const std::function<void(DeviceTransferState&)>& fn) = 0;
};

// The synchronous device operations (with their per-device hooks), run on the
// device's worker with the device's own state: the worker is joined before
// that state is freed, so it stays valid for the call, and its handle tells
// whether the device is still there. Results: 0 done, 1 done by a hook, -1
// failed, -19 gone.
class DeviceOperations {
  public:
    virtual ~DeviceOperations() = default;
    virtual int32_t clearHaltOp(DeviceTransferState& device, uint8_t endpoint) = 0;
    virtual int32_t clearHalt(DeviceTransferState& device, uint32_t endpoint) = 0;
    virtual int32_t resetEndpoint(DeviceTransferState& device, uint8_t endpoint) = 0;
    virtual int32_t resetDevice(DeviceTransferState& device) = 0;
    virtual int32_t syncSetConfig(DeviceTransferState& device, int32_t configurationValue) = 0;
};

struct TransferSettings {
    UrbSizeLimits limits;
    int controlTimeoutSeconds = 3;  // ControlTimeout
    // How often a reaper looks at its stop flag (at most; a control deadline
    // wakes it sooner).
    int reaperPollMs = 1000;
    // How long the dispatcher waits for the URBs of a failed submission
    // before it reports the device as non responsive.
    int nonResponsiveMs = 2500;
    // How long the final close of a handle that a mapping keeps open waits
    // for the URBs it discarded to be given back.
    int closeReapMs = 1000;
    ZeroCopySettings zeroCopy;
    // How mappings are given back; munmap when empty (tests count them).
    ZeroCopyBuffers::Unmapper zeroCopyUnmap;
};

class TransferEngine {
  public:
    TransferEngine(DeviceDirectory* devices, DeviceOperations* operations,
                   const TransferSettings& settings);
    // Stops the cancel thread.
    ~TransferEngine();
    TransferEngine(const TransferEngine&) = delete;
    TransferEngine& operator=(const TransferEngine&) = delete;

    // Replaces the settings given at construction, for an owner that builds
    // the engine before they are read (the server: the URB size limits and
    // the transfer settings are known only late in start-up). Before any
    // thread starts, the engine's own and every device's: those threads, and
    // the handlers' threads that start after them, read the settings without
    // a lock.
    void configure(const TransferSettings& settings);
    const TransferSettings& settings() const { return settings_; }
    // The transfer buffers mapped from the devices' handles, and their reaper.
    ZeroCopyBuffers& zeroCopy() { return zeroCopy_; }
    // Each connection's share of the kernel's usbfs memory
    // (settings().limits.usbfsMemoryBytes), charged while its URBs are in
    // flight.
    UsbfsMemoryShares& usbfsMemory() { return usbfsMemory_; }

    // A device the holder check accepted, named for the request built after
    // the check: its transfer state, kept from being freed by a call
    // reference on its handle until the request is handed over with it (an
    // unmanage or a hand-back closes the handle first, and the close waits
    // for the reference). Empty when refused.
    class HeldDevice {
      public:
        HeldDevice() = default;
        HeldDevice(HeldDevice&& o) noexcept
            : device_(std::exchange(o.device_, nullptr)),
              holder_(o.holder_),
              ref_(std::move(o.ref_)) {}
        HeldDevice& operator=(HeldDevice&& o) noexcept {
            if (this != &o) {
                ref_ = std::move(o.ref_);
                device_ = std::exchange(o.device_, nullptr);
                holder_ = o.holder_;
            }
            return *this;
        }
        explicit operator bool() const { return device_ != nullptr; }

      private:
        friend class TransferEngine;
        DeviceTransferState* device_ = nullptr;
        uint16_t holder_ = 0;
        UsbfsHandle::Ref ref_;
    };
    // The device if it is listed, its handle open and holder (not 0) holds
    // it; one look-up, under the device list's lock. What a handler checks
    // before it prepares anything.
    HeldDevice holdDevice(uint32_t deviceAddress, uint16_t holder);

    // Hand a request to its device's worker. A bulk, interrupt or control
    // transfer that finds the device idle is submitted on the caller's
    // thread instead, still one at a time and in order with the worker's
    // requests. A device that is not listed (or empty), no longer takes
    // requests, or is not held by the holder (0 for anyone), has the request
    // answered -19 at once, through its completion on the caller's thread,
    // before this returns: the caller holds no lock the completion takes. The
    // caller must not touch the request afterwards.
    //
    // The held device's holder is checked again here, from the device's own
    // state: no second look-up.
    void queueDeviceRequest(HeldDevice device, DeviceRequest* request);
    void queueDeviceRequest(uint32_t deviceAddress, uint16_t holder, DeviceRequest* request);

    // The cancel-pending thread (start-up) and its end (shutdown, after every
    // device is unmanaged), with the zero-copy reaper. 0 started (or running
    // already), else the -errno of the thread the system refused.
    [[nodiscard]] int startCancelPendingThread();
    [[nodiscard]] int startZeroCopyReaperThread();
    void stopTransferThreads();

    // Per-device threads, started by addDevice in this order once the record
    // is listed (the reaper again after a hand-back reopened the device); 1
    // started, 0 failed (logged). Without a worker the device refuses every
    // request, without a reaper every transfer, without a dispatcher it
    // answers what the dispatcher would deliver -19.
    int startDeviceWorker(DeviceTransferState& device);
    int startUrbReaper(DeviceTransferState& device);
    int startCompletionDispatcher(DeviceTransferState& device);

    // Unmanaging, in this order: discardInflightUrbs, (grace), stopUrbReaper,
    // stopCompletionDispatcher, closeDeviceHandle, stopDeviceWorker,
    // releaseDeviceTransfers.
    void discardInflightUrbs(DeviceTransferState& device, const char* reason);
    // Within one reaper poll time-out.
    void stopUrbReaper(DeviceTransferState& device);
    // Closes the device's handle for good (an unmanage, a hand-back), its
    // reaper stopped. A mapping made from the handle keeps the usbfs file
    // open past the close, and with it what the close is to end: the URBs in
    // flight and the interface claims. So the device's free buffers are
    // unmapped first, and when one is still held (a reply queued to a slow
    // reader) the URBs in flight are discarded and reaped here, and every
    // claim is released, before the descriptor closes: the held mappings
    // then keep only their own pages. Transfers reaped here are answered with
    // the kernel's status; what does not come back within closeReapMs is
    // left in flight for releaseDeviceTransfers or releaseHandedBackTransfers.
    void closeDeviceHandle(DeviceTransferState& device);
    void stopCompletionDispatcher(DeviceTransferState& device);
    // Requests queued before the stop are carried out first (with a closed
    // handle they are answered -19); later ones are refused and answered -19.
    // Without a worker, what is queued is answered -19 here.
    void stopDeviceWorker(DeviceTransferState& device);
    // With all three threads stopped: frees the URBs still in flight and
    // answers their transfers -19, and hands the device's mapped buffers to
    // the zero-copy reaper. Returns how many URBs were left.
    size_t releaseDeviceTransfers(DeviceTransferState& device);
    // A hand-back to the kernel, between the close of the device's handle
    // (its reaper stopped; closeDeviceHandle) and its reopen: answers the
    // transfers of the URBs still listed -19 and frees them, and retires the
    // buffers mapped from the closed handle (the reopened one cannot use
    // them without a copy). Returns how many URBs were left.
    size_t releaseHandedBackTransfers(DeviceTransferState& device);

    // Whether the device takes requests from holder now: the opening of its
    // usbfs handle (UsbfsHandle::opening) while the device is listed, its
    // handle open and, for holder not 0, that connection holds it; else 0.
    // What a handler checks before it prepares a reply.
    uint64_t openingHeldBy(uint32_t deviceAddress, uint16_t holder);
    // A call reference on that opening of the device's handle, taken in the
    // device list look-up under the same conditions; empty when any of them
    // no longer holds (the handle was closed since, even if reopened).
    UsbfsHandle::Ref acquireHandle(uint32_t deviceAddress, uint16_t holder, uint64_t opening);

    // URBs in flight, all or those of one endpoint (low 8 bits).
    size_t countInflightUrbs(DeviceTransferState& device);
    size_t countInflightUrbs(DeviceTransferState& device, uint32_t endpoint);
    // Discards every URB of the endpoint in flight. Always 0.
    int32_t abortEndpoint(DeviceTransferState& device, uint32_t endpoint);
    // After a failed discard: silent for ENODEV, a warning otherwise.
    void logDiscardUrbError(DeviceTransferState& device, usbdevfs_urb* urb, const char* reason,
                            int error);

  private:
    void deviceWorkerThread(DeviceTransferState* device);
    // A transfer that is only submitted, which an idle device lets the
    // handing-over thread carry out (runInline) instead of its worker.
    static bool submitsOnly(const DeviceRequest& request);
    // held: a call reference on the device's handle the caller already has
    // (empty: the submission takes its own).
    void runInline(DeviceTransferState& device, DeviceRequest* request, UsbfsHandle::Ref held);
    // shapes: the worker's vector for the URB shapes of a transfer.
    void runRequest(DeviceTransferState& device, DeviceRequest& request,
                    std::vector<UrbShape>& shapes, UsbfsHandle::Ref* held = nullptr);
    // Queues the request on a listed device (under the device list's lock):
    // true when queued or to be run inline (*inlineDevice set).
    static bool queueOn(DeviceTransferState& device, uint16_t holder, DeviceRequest* request,
                        DeviceTransferState** inlineDevice);
    void queued(DeviceTransferState* inlineDevice, DeviceRequest* request,
                UsbfsHandle::Ref held = {});
    int32_t resetAndRestore(DeviceTransferState& device, const ResetAndRestoreRequest& request);
    int32_t streamsOp(DeviceTransferState& device, const StreamsRequest& request, bool alloc);
    void runTransfer(DeviceTransferState& device, const DeviceRequest& request,
                     std::vector<UrbShape>& shapes, UsbfsHandle::Ref* held);
    void runControlIoctl(DeviceTransferState& device, const ControlTransferRequest& request,
                         CompletionItem* item, ControlIoctl kind);
    // Charges the transfer's URBs to the request's holder; false (the
    // transfer answered -ENOMEM, as usbfs answers it) past its share.
    bool chargeUsbfsMemory(DeviceTransferState& device, const DeviceRequest& request,
                           const std::vector<UrbShape>& shapes, CompletionItem* item);
    // Points the URBs of a new transfer at the request's data.
    void fillUrbs(const DeviceRequest& request, CompletionItem* item);
    // 0 all submitted, else the -errno of a failed submission (already
    // handled). The item may be gone once the last URB is in.
    int submitUrbs(DeviceTransferState& device, const DeviceRequest& request, CompletionItem* item,
                   UsbfsHandle::Ref* held);
    // One URB: listed (with its deadline) before the kernel sees it.
    int submitUrb(DeviceTransferState& device, Usbfs& usbfs, UrbContext& ctx);
    void failSubmission(DeviceTransferState& device, const DeviceRequest& request,
                        CompletionItem* item, int32_t index, int error);
    void finishFailedSubmission(DeviceTransferState& device, CompletionItem* item, int parts);
    // Completion queue, or the cancel path when the device's queue is closed.
    void dispatchLater(DeviceTransferState& device, CompletionItem* item);
    void cancelCompletion(CompletionItem* item);

    void urbReaperThread(DeviceTransferState* device);
    // The reaper's loop; returns when the reaper ends, asked to or not.
    void reapUntilEnd(DeviceTransferState& device);
    // The file outlives the close (closeDeviceHandle): its last calls.
    void releaseFileHeldOpen(DeviceTransferState& device, Usbfs& usbfs);
    // Reaps until the kernel has nothing more; false when the reaper ends.
    bool reapCompletedUrbs(DeviceTransferState& device);
    void accountReapedUrb(DeviceTransferState& device, usbdevfs_urb* urb);
    // Discards the control URBs whose deadline has passed.
    void expireControlUrbs(DeviceTransferState& device);
    void completionDispatchThread(DeviceTransferState* device);
    void cancelPendingThread();
    // Answers a request that no worker will carry out with -19.
    void failDeviceRequest(DeviceRequest* request);

    DeviceDirectory* const devices_;
    DeviceOperations* const operations_;
    TransferSettings settings_;  // written only by configure, before any thread

    // Lives as long as the engine, whose users are gone before it is.
    Queue<CompletionItem> cancelQueue_{WakeOrder::kAfterUnlock};
    Thread cancelThread_;
    std::atomic<bool> cancelRunning_{false};
    ZeroCopyBuffers zeroCopy_;
    UsbfsMemoryShares usbfsMemory_;
};

}  // namespace kestrun
