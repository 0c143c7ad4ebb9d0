// Completion records of transfers in flight.
//
// A transfer is one CompletionItem, created by the worker and referred to by
// the UrbContext of each of its URBs while they are in flight. It is delivered
// (callback, then delete) exactly once:
//   - by the reaper, when it has reaped as many URBs as the transfer has
//     (counting, so any reap order works: the kernel kills the queued URBs of
//     a flushed endpoint last-first);
//   - by the completion dispatcher, when a submission failed after `parts`
//     URBs, once those are reaped, and for requests carried out by ioctl;
//   - by the cancel thread (or inline) with -19 when the device is gone.
// Delivery is the last access to the item by any thread.
#pragma once

#include <linux/usbdevice_fs.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "core/mutex.h"
#include "transfer/device_request.h"

namespace kestrun {

class DeviceTransferState;

struct CompletionItem {
    // The outcome (the design's TransferResult), read by the callback.
    void* context = nullptr;
    bool isOut = false;
    // Written by the worker (failed submission) and the reaper.
    std::atomic<int32_t> status{0};
    uint16_t connectionId = 0;
    int32_t errorCount = 0;    // reaper only
    int64_t actualLength = 0;  // reaper only; 64-bit so that no sum wraps
    uint8_t* inData = nullptr;
    int32_t startFrame = 0;
    uint8_t* packetResults = nullptr;

    // URBs the transfer is split into; set before the first submission.
    int32_t urbCount = 0;
    // Reaped URBs: the increment publishes the reaper's accounting.
    std::atomic<int32_t> urbsReaped{0};
    // URBs submitted when a submission failed; -1 otherwise.
    std::atomic<int32_t> parts{-1};

    uint32_t deviceAddress = 0;
    TransferCallback callback = nullptr;

    // True once every URB that will ever be reaped for it has been.
    bool readyForDispatch() const {
        int32_t p = parts.load();
        return p < 0 || urbsReaped.load() >= p;
    }
};

// Calls the callback with the outcome, then frees the item.
void deliverCompletion(CompletionItem* item);

// The watchdog of one control URB. Its lock is held by the worker across the
// submission, so the deadline can only fire on a submitted URB.
struct ControlWatchdog {
    Mutex lock;
    CondVar condition{&lock};
    bool stop GUARDED_BY(lock) = false;
    bool submitted GUARDED_BY(lock) = false;
    std::thread thread;
};

// One submitted URB: the URB itself (with room for its packet descriptors),
// a control URB's own buffer, and where it belongs.
struct UrbContext {
    int32_t urbIndex = 0;
    uint32_t firstPacket = 0;
    uint64_t byteOffset = 0;
    bool isLast = false;
    CompletionItem* completion = nullptr;
    DeviceTransferState* device = nullptr;
    usbdevfs_urb* urb = nullptr;
    std::unique_ptr<unsigned char[]> urbStorage;
    std::unique_ptr<unsigned char[]> controlBuffer;
    std::unique_ptr<ControlWatchdog> watchdog;

    // Stops and joins the watchdog, when there is one still running.
    void stopWatchdog();
};

// Allocates a zeroed URB with room for packets descriptors inside ctx.
usbdevfs_urb* allocateUrb(UrbContext* ctx, uint32_t packets);

}  // namespace kestrun
