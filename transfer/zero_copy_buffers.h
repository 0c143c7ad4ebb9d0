// ZeroCopyBuffers: transfer buffers mapped from a device's usbfs handle, so
// that the kernel moves a URB's data without copying it, and the zero-copy
// reaper thread that gives idle mappings back to the kernel.
//
// A buffer is mapped for one device (one DeviceTransferState, so a device
// that comes back under the same address never meets an old mapping) and one
// endpoint, and stays listed after its owner is done with it, free for the
// next transfer of that device and endpoint that needs no more than its size.
// The reaper marks a free buffer on one pass and unmaps it on the next (every
// 2 s: a free buffer lives 2 to 4 s unless a transfer takes it back first).
// releaseDevice, at the final close of a device's handle, unmaps its free
// buffers at once and each other one as soon as its owner releases it: a
// mapping keeps the usbfs file open past the close of its descriptor (the
// kernel releases the file, its URBs and its interface claims, only at the
// last munmap), and the kernel counts every mapping against usbfs_memory_mb.
//
// Owners hold a buffer through a TransferBuffer; a reply built in one gives
// the buffer up to its message handle, whose release hook hands it back with
// releaseAt: a mapped reply is told from a heap block by its handle, never by
// its type. Lock order: the device list's
// lock, then this object's. No mapping or unmapping is made under either:
// the mapping is made under a call reference on the device's handle, so that
// releaseDevice (which follows the handle's close) sees it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <utility>

#include "core/mutex.h"
#include "core/thread.h"

namespace kestrun {

class DeviceDirectory;
class DeviceTransferState;
class ZeroCopyBuffers;

// The zero-copy settings, read once at start-up.
struct ZeroCopySettings {
    bool enableBulkInt = false;  // EnableBulkIntZeroCopy
    bool enableIso = false;      // EnableIsoZeroCopy
    int32_t minBulkInt = 16384;  // MinBulkIntZeroCopySize
    int32_t minIso = 16384;      // MinIsoZeroCopySize
};

// One listed mapping. Fields but base and length are guarded by the owner's
// lock.
struct ZeroCopyBuffer {
    uint8_t* base = nullptr;
    size_t size = 0;  // the whole mapping
    const DeviceTransferState* device = nullptr;
    uint32_t deviceAddress = 0;
    uint8_t endpoint = 0;
    bool inUse = false;
    bool idleMark = false;
    bool deviceGone = false;
};

// A mapped buffer held by one transfer; empty when none could be had (the
// caller then uses the heap). Released when it goes out of scope.
class TransferBuffer {
  public:
    TransferBuffer() = default;
    TransferBuffer(TransferBuffer&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), buffer_(std::exchange(o.buffer_, nullptr)) {}
    TransferBuffer& operator=(TransferBuffer&& o) noexcept {
        if (this != &o) {
            reset();
            owner_ = std::exchange(o.owner_, nullptr);
            buffer_ = std::exchange(o.buffer_, nullptr);
        }
        return *this;
    }
    TransferBuffer(const TransferBuffer&) = delete;
    TransferBuffer& operator=(const TransferBuffer&) = delete;
    ~TransferBuffer() { reset(); }

    explicit operator bool() const { return buffer_ != nullptr; }
    uint8_t* data() const { return buffer_ != nullptr ? buffer_->base : nullptr; }
    size_t size() const { return buffer_ != nullptr ? buffer_->size : 0; }
    // Marks the buffer free for reuse (or for the reaper).
    void reset();
    // Gives the buffer up, still in use, to an owner that hands it back with
    // ZeroCopyBuffers::releaseAt; its start.
    [[nodiscard]] uint8_t* keepInUse() {
        owner_ = nullptr;
        ZeroCopyBuffer* b = std::exchange(buffer_, nullptr);
        return b != nullptr ? b->base : nullptr;
    }

  private:
    friend class ZeroCopyBuffers;
    TransferBuffer(ZeroCopyBuffers* owner, ZeroCopyBuffer* buffer)
        : owner_(owner), buffer_(buffer) {}
    ZeroCopyBuffers* owner_ = nullptr;
    ZeroCopyBuffer* buffer_ = nullptr;
};

class ZeroCopyBuffers {
  public:
    // How mappings are given back (munmap; tests count them).
    using Unmapper = std::function<void(void* address, size_t length)>;

    ZeroCopyBuffers(DeviceDirectory* devices, ZeroCopySettings settings, Unmapper unmap = nullptr);
    // Stops the reaper and unmaps every buffer still listed: by then no
    // transfer or message holds one.
    ~ZeroCopyBuffers();
    ZeroCopyBuffers(const ZeroCopyBuffers&) = delete;
    ZeroCopyBuffers& operator=(const ZeroCopyBuffers&) = delete;

    // Replaces the settings and the unmapper given at construction; before
    // the reaper starts and before any buffer is asked for (the engine's
    // configure).
    void configure(ZeroCopySettings settings, Unmapper unmap);
    const ZeroCopySettings& settings() const { return settings_; }

    // A buffer of at least size bytes for the device's endpoint: a free one
    // of the device and endpoint, else a new mapping. Empty (the heap is
    // used) when minimum is not 0 and size is below it, when the device is
    // not listed or does not allow zero copy, or when the mapping fails; a
    // mapping refused with EACCES turns zero copy off for the device until
    // its next capture. Any thread.
    TransferBuffer allocTransferBuffer(uint32_t deviceAddress, uint8_t endpoint, size_t size,
                                       size_t minimum) EXCLUDES(mu_);

    // Hands back a buffer given up with keepInUse, by its start. Any thread.
    void releaseAt(const void* base) EXCLUDES(mu_);

    // The device's handle is being closed for good (an unmanage, a hand-back;
    // no new mapping can be made from it): none of its buffers is reused, the
    // free ones are unmapped now, each other one when its owner releases it.
    // Returns how many are still held (a transfer's, a reply's still queued).
    size_t releaseDevice(const DeviceTransferState& device) EXCLUDES(mu_);

    // The reaper thread (unnamed): one pass every 2 s while anything is
    // mapped, asleep while nothing is; its stop is seen at once. 0 started
    // (or running already), else -errno.
    [[nodiscard]] int startReaper();
    void stopReaper();
    // One pass of the reaper: unmaps the free buffers marked on the last
    // pass and those of devices that are gone, marks the other free ones.
    // true when nothing is mapped any more.
    bool reapPass() EXCLUDES(mu_);

    // Buffers listed (mapped), for tests and the shutdown.
    size_t mappedCount() EXCLUDES(mu_);

  private:
    friend class TransferBuffer;
    void release(ZeroCopyBuffer* buffer) EXCLUDES(mu_);
    // Marks a listed buffer free; one of a device that is gone is taken off
    // the list into gone, for the caller to unmap without the lock.
    void markFree(std::list<ZeroCopyBuffer>::iterator it, std::list<ZeroCopyBuffer>* gone)
        REQUIRES(mu_);
    void reaperThread();
    // A buffer was mapped: the reaper has work from now on.
    void noteMapping() EXCLUDES(stopMu_);

    DeviceDirectory* const devices_;
    // Written only by configure, before any thread reads them.
    ZeroCopySettings settings_;
    Unmapper unmap_;

    Mutex mu_;  // after the device list's lock
    std::list<ZeroCopyBuffer> buffers_ GUARDED_BY(mu_);

    Mutex stopMu_;
    CondVar stopCv_{&stopMu_};
    bool stop_ GUARDED_BY(stopMu_) = false;
    // Something may be mapped; a mapping was made since the last pass began.
    bool mapped_ GUARDED_BY(stopMu_) = false;
    bool mappedSincePass_ GUARDED_BY(stopMu_) = false;
    Thread reaper_;
};

}  // namespace kestrun
