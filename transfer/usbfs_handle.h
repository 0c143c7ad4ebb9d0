// UsbfsHandle: a device's usbfs handle, guarded so that no thread ever issues
// a call on a descriptor that has been closed (or, worse, reused by a later
// open). Every user takes a Ref for the length of one call (or a short run of
// calls); close() refuses new Refs, waits until the last one is gone and only
// then closes the descriptor. The worker, the reaper, the watchdogs and any
// detached thread all go through it.
//
// A poll or a blocking ioctl in progress delays close() until it returns (at
// most the reaper's poll time-out for a stopped reaper).
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <utility>

#include "core/mutex.h"
#include "transfer/usbfs.h"

namespace kestrun {

// Numbers the openings of every handle that draws from it (the handles of
// all the device records one table makes), so that no two openings, of the
// same device or of a new record at a gone one's address, share a number.
class HandleOpenings {
  public:
    uint64_t next() { return last_.fetch_add(1, std::memory_order_relaxed) + 1; }

  private:
    std::atomic<uint64_t> last_{0};
};

class UsbfsHandle {
  public:
    class Ref {
      public:
        Ref() = default;
        ~Ref() { reset(); }
        Ref(Ref&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), dev_(o.dev_) {}
        Ref& operator=(Ref&& o) noexcept {
            if (this != &o) {
                reset();
                owner_ = std::exchange(o.owner_, nullptr);
                dev_ = o.dev_;
            }
            return *this;
        }
        Ref(const Ref&) = delete;
        Ref& operator=(const Ref&) = delete;

        explicit operator bool() const { return owner_ != nullptr; }
        Usbfs* operator->() const { return dev_; }
        void reset() {
            if (owner_ != nullptr) std::exchange(owner_, nullptr)->release();
        }

      private:
        friend class UsbfsHandle;
        Ref(UsbfsHandle* owner, Usbfs* dev) : owner_(owner), dev_(dev) {}
        UsbfsHandle* owner_ = nullptr;
        Usbfs* dev_ = nullptr;
    };

    UsbfsHandle() = default;
    // Without openings the handle numbers its own (1, 2, ...), which only
    // tells its own openings apart.
    explicit UsbfsHandle(std::unique_ptr<Usbfs> dev, HandleOpenings* openings = nullptr)
        : openings_(openings),
          dev_(std::move(dev)),
          opening_(dev_ != nullptr ? nextOpening(0) : 0) {}
    UsbfsHandle(const UsbfsHandle&) = delete;
    UsbfsHandle& operator=(const UsbfsHandle&) = delete;
    ~UsbfsHandle() { close(); }

    // An empty Ref when the handle is closed (the "-1" of a gone device).
    Ref acquire() EXCLUDES(mu_);
    // Which opening of the device the handle holds: 0 while closed, else a
    // number that no later reopen repeats (nor, with shared openings, any
    // other handle). Work that waits before its call
    // takes its Ref with the number it saw when it was accepted, so that it
    // never reaches a device closed (and perhaps reopened) meanwhile.
    uint64_t opening() EXCLUDES(mu_);
    Ref acquire(uint64_t opening) EXCLUDES(mu_);
    bool isOpen() EXCLUDES(mu_);
    // The descriptor number for log lines, -1 when closed.
    int fdForLog() EXCLUDES(mu_);

    // Closes the handle: new Refs are refused at once; returns once no call
    // is in progress and the descriptor is closed.
    void close() EXCLUDES(mu_);
    // The same close, but the device is handed to the caller instead of being
    // closed here: its last calls are the caller's alone, and the descriptor
    // closes when the caller lets go of it. NULL when already closed.
    [[nodiscard]] std::unique_ptr<Usbfs> take() EXCLUDES(mu_);
    // Installs a (re)opened device on a closed handle; an open one is closed
    // first.
    void reopen(std::unique_ptr<Usbfs> dev) EXCLUDES(mu_);

    // Runs fn(Usbfs&) under a Ref; -ENODEV when the handle is closed.
    template <typename Fn>
    int call(Fn&& fn) {
        Ref ref = acquire();
        if (!ref) return -ENODEV;
        return fn(*ref.operator->());
    }

  private:
    void release() EXCLUDES(mu_);
    uint64_t nextOpening(uint64_t last) const {
        return openings_ != nullptr ? openings_->next() : last + 1;
    }

    HandleOpenings* const openings_ = nullptr;
    Mutex mu_;
    CondVar idle_{&mu_};
    std::unique_ptr<Usbfs> dev_ GUARDED_BY(mu_);
    uint64_t opening_ GUARDED_BY(mu_) = 0;  // of dev_; kept across the close
    int users_ GUARDED_BY(mu_) = 0;
    bool closing_ GUARDED_BY(mu_) = false;
};

}  // namespace kestrun
