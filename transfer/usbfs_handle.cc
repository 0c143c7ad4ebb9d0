/*
 * Guards a usbfs device so that no call runs on a closed descriptor. acquire hands out a counted
 * Ref only while a device is installed and not closing, and release drops the count, waking
 * waiters when it reaches zero. take sets closing_, waits for users_ to fall to zero and then
 * hands the device out. close and reopen are built on take, and reopen advances the opening
 * number, so acquire(opening) refuses any number seen before it.
 */
#include "transfer/usbfs_handle.h"

namespace kestrun {

UsbfsHandle::Ref UsbfsHandle::acquire() {
    MutexLock l(&mu_);
    if (dev_ == nullptr || closing_) return Ref();
    ++users_;
    return Ref(this, dev_.get());
}

uint64_t UsbfsHandle::opening() {
    MutexLock l(&mu_);
    return dev_ != nullptr && !closing_ ? opening_ : 0;
}

UsbfsHandle::Ref UsbfsHandle::acquire(uint64_t opening) {
    MutexLock l(&mu_);
    // 0 is what opening() reports while closed, so work accepted during that time never gets a
    // Ref, even after the handle opens again.
    if (dev_ == nullptr || closing_ || opening == 0 || opening != opening_) return Ref();
    ++users_;
    return Ref(this, dev_.get());
}

bool UsbfsHandle::isOpen() {
    MutexLock l(&mu_);
    return dev_ != nullptr && !closing_;
}

int UsbfsHandle::fdForLog() {
    MutexLock l(&mu_);
    return dev_ != nullptr && !closing_ ? dev_->fd() : -1;
}

void UsbfsHandle::release() {
    MutexLock l(&mu_);
    if (--users_ == 0) idle_.signalAll();
}

void UsbfsHandle::close() {
    // The descriptor closes here, with no call in progress and none to come.
    (void)take();
}

std::unique_ptr<Usbfs> UsbfsHandle::take() {
    MutexLock l(&mu_);
    if (dev_ == nullptr) return nullptr;
    closing_ = true;
    while (users_ > 0) idle_.wait(&mu_);
    std::unique_ptr<Usbfs> old = std::move(dev_);
    closing_ = false;
    return old;
}

void UsbfsHandle::reopen(std::unique_ptr<Usbfs> dev) {
    close();
    MutexLock l(&mu_);
    dev_ = std::move(dev);
    if (dev_ != nullptr) opening_ = nextOpening(opening_);
}

}  // namespace kestrun
