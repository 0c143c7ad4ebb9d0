/*
 * Keeps a list of usbfs mappings, each tied to a device and an endpoint, so that transfers can
 * reuse them. allocTransferBuffer hands out a free matching buffer or maps a new one through the
 * device's handle, and TransferBuffer::reset returns it through release. releaseDevice marks a
 * device's buffers gone, unmapping free ones at once and in-use ones when they are released. A
 * reaper thread, woken by noteMapping, passes every two seconds and sleeps while nothing is
 * mapped. Every unmap happens after mu_ is released, on buffers spliced out of the list.
 */
#include "transfer/zero_copy_buffers.h"

#include <sys/mman.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "transfer/transfer_engine.h"

namespace kestrun {

// Both pointers are cleared before release, so a second reset, or a reset after a move, does
// nothing.
void TransferBuffer::reset() {
    ZeroCopyBuffer* b = std::exchange(buffer_, nullptr);
    ZeroCopyBuffers* o = std::exchange(owner_, nullptr);
    if (b != nullptr && o != nullptr) o->release(b);
}

namespace {

// An empty unmapper falls back to munmap, so unmap_ can always be called.
ZeroCopyBuffers::Unmapper orMunmap(ZeroCopyBuffers::Unmapper unmap) {
    if (unmap) return unmap;
    return [](void* a, size_t n) { ::munmap(a, n); };
}

}  // namespace

ZeroCopyBuffers::ZeroCopyBuffers(DeviceDirectory* devices, ZeroCopySettings settings,
                                 Unmapper unmap)
    : devices_(devices), settings_(settings), unmap_(orMunmap(std::move(unmap))) {}

// Buffers already listed stay mapped; they are later unmapped with the new unmapper.
void ZeroCopyBuffers::configure(ZeroCopySettings settings, Unmapper unmap) {
    settings_ = settings;
    unmap_ = orMunmap(std::move(unmap));
}

// The reaper stops first so that no pass runs while the list is taken. Every remaining buffer, in
// use or not, is then unmapped.
ZeroCopyBuffers::~ZeroCopyBuffers() {
    stopReaper();
    std::list<ZeroCopyBuffer> left;
    {
        MutexLock l(&mu_);
        left.swap(buffers_);
    }
    for (ZeroCopyBuffer& b : left) unmap_(b.base, b.size);
}

TransferBuffer ZeroCopyBuffers::allocTransferBuffer(uint32_t deviceAddress, uint8_t endpoint,
                                                    size_t size, size_t minimum) {
    // A size below a non-zero minimum yields an empty TransferBuffer rather than a smaller buffer.
    if (minimum != 0 && size < minimum) return {};
    // A mapping of 0 bytes is refused by the kernel; the smallest transfer
    // still gets a page.
    const size_t wanted = size > 0 ? size : 1;
    ZeroCopyBuffer* found = nullptr;
    const DeviceTransferState* device = nullptr;
    UsbfsHandle::Ref ref;
    // Runs under the device list's lock: a free buffer of the same device and endpoint that is at
    // least as large is reused, e.g. a 64 KiB buffer serves a 16 KiB request; otherwise a Ref is
    // taken for a new mapping. An unknown address, or a device with zero copy turned off, leaves
    // both empty.
    devices_->withTransferState(deviceAddress, [&](DeviceTransferState& d) {
        if (!d.zeroCopyAllowed.load(std::memory_order_relaxed)) return;
        {
            MutexLock l(&mu_);
            for (ZeroCopyBuffer& b : buffers_) {
                if (!b.inUse && !b.deviceGone && b.device == &d && b.endpoint == endpoint &&
                    b.size >= wanted) {
                    b.inUse = true;
                    // Reuse restarts its idle ageing, so the reaper must again find it free on two
                    // passes before unmapping it.
                    b.idleMark = false;
                    found = &b;
                    return;
                }
            }
        }
        device = &d;
        ref = d.handle.acquire();
    });
    if (found != nullptr) return TransferBuffer(this, found);
    if (!ref) return {};
    // Outside the device list's lock: a large mapping must not stall every
    // other look-up. The call reference keeps the handle open until the new
    // buffer is listed, so the device's releaseDevice (after the close)
    // finds it.
    int error = 0;
    void* p = ref->mapBuffer(wanted, &error);
    if (p == nullptr) {
        ref.reset();
        // EACCES turns zero copy off for this device. The state is matched by its address, so a
        // different device now at deviceAddress keeps its own setting. Any other error fails only
        // this allocation.
        if (error == -EACCES) {
            devices_->withTransferState(deviceAddress, [&](DeviceTransferState& d) {
                if (&d == device) d.zeroCopyAllowed.store(false, std::memory_order_relaxed);
            });
        }
        return {};
    }
    ZeroCopyBuffer* listed = nullptr;
    {
        MutexLock l(&mu_);
        // Elements of a std::list keep their address, so the pointer held by the TransferBuffer
        // stays valid while other buffers are added or spliced out.
        ZeroCopyBuffer& b = buffers_.emplace_back();
        b.base = static_cast<uint8_t*>(p);
        b.size = wanted;
        b.device = device;
        b.deviceAddress = deviceAddress;
        b.endpoint = endpoint;
        b.inUse = true;
        listed = &b;
    }
    // Wakes the reaper if it was asleep on an empty list.
    noteMapping();
    return TransferBuffer(this, listed);
}

// Called with mu_ held. A gone device's buffer is moved to gone, and the caller unmaps it after
// unlocking.
void ZeroCopyBuffers::markFree(std::list<ZeroCopyBuffer>::iterator it,
                               std::list<ZeroCopyBuffer>* gone) {
    it->inUse = false;
    it->idleMark = false;
    // Its device's file stays open as long as this mapping does.
    if (it->deviceGone) gone->splice(gone->end(), buffers_, it);
}

void ZeroCopyBuffers::release(ZeroCopyBuffer* buffer) {
    std::list<ZeroCopyBuffer> gone;
    {
        MutexLock l(&mu_);
        // For a live device the buffer simply becomes free for reuse or reaping; the search below
        // is needed only to splice out a gone device's buffer.
        if (!buffer->deviceGone) {
            buffer->inUse = false;
            buffer->idleMark = false;
            return;
        }
        for (auto it = buffers_.begin(); it != buffers_.end(); ++it) {
            if (&*it == buffer) {
                markFree(it, &gone);
                break;
            }
        }
    }
    for (ZeroCopyBuffer& b : gone) unmap_(b.base, b.size);
}

// Finds the buffer by its mapping address; an address that is not listed is ignored.
void ZeroCopyBuffers::releaseAt(const void* base) {
    std::list<ZeroCopyBuffer> gone;
    {
        MutexLock l(&mu_);
        for (auto it = buffers_.begin(); it != buffers_.end(); ++it) {
            if (it->base == base) {
                markFree(it, &gone);
                break;
            }
        }
    }
    for (ZeroCopyBuffer& b : gone) unmap_(b.base, b.size);
}

// Returns how many of the device's buffers are still in use; those stay mapped until they are
// released.
size_t ZeroCopyBuffers::releaseDevice(const DeviceTransferState& device) {
    std::list<ZeroCopyBuffer> gone;
    size_t held = 0;
    {
        MutexLock l(&mu_);
        for (auto it = buffers_.begin(); it != buffers_.end();) {
            auto next = std::next(it);
            if (it->device == &device) {
                it->deviceGone = true;
                if (it->inUse) {
                    ++held;
                } else {
                    gone.splice(gone.end(), buffers_, it);
                }
            }
            it = next;
        }
    }
    for (ZeroCopyBuffer& b : gone) unmap_(b.base, b.size);
    return held;
}

// Ages free buffers over two passes: a buffer is marked on one pass and unmapped on the next if it
// is still free, so it stays mapped 2 to 4 seconds while idle. A gone device's free buffers are
// unmapped at once. Returns whether the list is now empty.
bool ZeroCopyBuffers::reapPass() {
    std::list<ZeroCopyBuffer> gone;
    bool empty = false;
    {
        MutexLock l(&mu_);
        for (auto it = buffers_.begin(); it != buffers_.end();) {
            auto next = std::next(it);
            if (!it->inUse) {
                if (it->idleMark || it->deviceGone) {
                    gone.splice(gone.end(), buffers_, it);
                } else {
                    it->idleMark = true;
                }
            }
            it = next;
        }
        empty = buffers_.empty();
    }
    // Unmapped outside the lock: munmap of a large region takes a while.
    for (ZeroCopyBuffer& b : gone) unmap_(b.base, b.size);
    return empty;
}

size_t ZeroCopyBuffers::mappedCount() {
    MutexLock l(&mu_);
    return buffers_.size();
}

// Returns 0 when the reaper is already running; otherwise clears stop_ and returns the result of
// starting the thread.
int ZeroCopyBuffers::startReaper() {
    if (reaper_.joinable()) return 0;
    {
        MutexLock l(&stopMu_);
        stop_ = false;
    }
    return reaper_.start(nullptr, [this] { reaperThread(); });
}

// stop_ is set and signalled under stopMu_, so both waits in reaperThread see it before the join.
void ZeroCopyBuffers::stopReaper() {
    {
        MutexLock l(&stopMu_);
        stop_ = true;
        stopCv_.signalAll();
    }
    reaper_.join();
}

void ZeroCopyBuffers::reaperThread() {
    for (;;) {
        {
            MutexLock l(&stopMu_);
            // Nothing mapped (zero copy off, or every buffer unmapped): asleep
            // until a mapping is made or the stop.
            while (!stop_ && !mapped_) stopCv_.wait(&stopMu_);
            // Two seconds between passes; the stop wakes the wait.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (!stop_ && stopCv_.waitUntil(&stopMu_, until)) {
            }
            if (stop_) return;
        }
        // mappedSincePass_ covers a mapping made after the pass found the list empty; without it
        // mapped_ would be cleared and the reaper would sleep with a buffer mapped.
        if (reapPass()) {
            MutexLock l(&stopMu_);
            // A mapping made since the pass set the flag again.
            if (!mappedSincePass_) mapped_ = false;
            mappedSincePass_ = false;
        } else {
            MutexLock l(&stopMu_);
            mappedSincePass_ = false;
        }
    }
}

// Signals only on the change from unmapped, the only state in which the reaper waits on mapped_.
void ZeroCopyBuffers::noteMapping() {
    MutexLock l(&stopMu_);
    mappedSincePass_ = true;
    if (!mapped_) {
        mapped_ = true;
        stopCv_.signalAll();
    }
}

}  // namespace kestrun
