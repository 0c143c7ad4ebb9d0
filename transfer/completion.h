// Completion records of transfers in flight.
//
// A transfer is one block: its CompletionItem, then a UrbContext for each of
// its URBs, the URBs themselves (with their isochronous packet descriptors)
// and each control URB's setup packet and data stage, from one allocation
// (newTransfer). The UrbContexts refer to the item while their URBs are in
// flight. The item is delivered (its completion, then the block freed) exactly once:
//   - by the reaper, when it has reaped as many URBs as the transfer has
//     (counting, so any reap order works: the kernel kills the queued URBs of
//     a flushed endpoint last-first);
//   - by the completion dispatcher, when a submission failed after `parts`
//     URBs, once those are reaped, and for requests carried out by ioctl;
//   - by the cancel thread (or inline) with -19 when the device is gone.
// Delivery is the last access to the block by any thread; every URB of it is
// off the device's lists by then (InflightUrbs).
#pragma once

#include <linux/usbdevice_fs.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "transfer/device_request.h"
#include "transfer/urb_builder.h"
#include "transfer/usbfs_memory.h"

namespace kestrun {

struct UrbContext;

// The links of a UrbContext in one of its device's URB lists.
struct UrbLink {
    UrbContext* prev = nullptr;
    UrbContext* next = nullptr;
    bool listed = false;
};

struct CompletionItem {
    // The outcome (the design's TransferResult), read by the completion.
    RequestCompletion* completion = nullptr;
    bool isOut = false;
    // Written by the worker (failed submission) and the reaper.
    std::atomic<int32_t> status{0};
    int32_t errorCount = 0;    // reaper only
    int64_t actualLength = 0;  // reaper only; 64-bit so that no sum wraps
    uint8_t* inData = nullptr;
    int32_t startFrame = 0;
    uint8_t* packetResults = nullptr;

    // The transfer's URBs, inside the same block.
    int32_t urbCount = 0;
    UrbContext* urbs = nullptr;
    // Reaped URBs: the increment publishes the reaper's accounting.
    std::atomic<int32_t> urbsReaped{0};
    // URBs submitted when a submission failed; -1 otherwise.
    std::atomic<int32_t> parts{-1};

    uint32_t deviceAddress = 0;

    // The usbfs memory charged for the transfer's URBs, given back when it
    // is delivered (or freed): none when memory is NULL.
    UsbfsMemoryShares* memory = nullptr;
    uint16_t memoryHolder = 0;
    uint64_t memoryBytes = 0;

    // True once every URB that will ever be reaped for it has been.
    bool readyForDispatch() const {
        int32_t p = parts.load();
        return p < 0 || urbsReaped.load() >= p;
    }
};

// One URB of a transfer (its usercontext), with its place in the device's
// lists. Links are guarded by the device's InflightUrbs lock.
struct UrbContext {
    int32_t urbIndex = 0;
    uint32_t firstPacket = 0;
    uint64_t byteOffset = 0;
    bool isLast = false;
    CompletionItem* completion = nullptr;
    usbdevfs_urb* urb = nullptr;
    // Control URBs: CLOCK_MONOTONIC nanoseconds after which the reaper
    // discards the URB, and its place in the order of submissions.
    int64_t deadlineNs = 0;
    uint64_t submitSeq = 0;
    UrbLink inflight;
    UrbLink deadline;
};

// The block of a transfer carried by these URB shapes (none for a transfer
// without URBs), zero-filled: each URB has its type, endpoint, flags, length,
// packet count or stream id, and a control URB its own buffer (setup packet
// and data stage, to be filled in); buffers of the other kinds are the
// caller's to set.
CompletionItem* newTransfer(const UrbShape* shapes, size_t count);
// Frees the block without delivering it.
void freeTransfer(CompletionItem* item);
// Calls the completion with the outcome, then frees the block.
void deliverCompletion(CompletionItem* item);

}  // namespace kestrun
