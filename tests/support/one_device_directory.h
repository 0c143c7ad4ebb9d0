// A DeviceDirectory that serves at most one device to a TransferEngine: the
// engine's tests and benches put a device in and take it away as an unmanage
// would, without the DeviceManager.
#pragma once

#include <cstdint>
#include <functional>

#include "core/mutex.h"
#include "transfer/transfer_engine.h"

namespace kestrun::testing {

class OneDeviceDirectory final : public DeviceDirectory {
  public:
    OneDeviceDirectory() = default;
    explicit OneDeviceDirectory(DeviceTransferState* device) : device_(device) {}

    // fn runs under the directory's lock, so a set() from another thread waits
    // until the engine is done with the device it had.
    bool withTransferState(uint32_t address,
                           const std::function<void(DeviceTransferState&)>& fn) override {
        MutexLock l(&mu_);
        if (device_ == nullptr || device_->deviceAddress != address) return false;
        fn(*device_);
        return true;
    }
    // nullptr: no device any more.
    void set(DeviceTransferState* device) {
        MutexLock l(&mu_);
        device_ = device;
    }
    bool empty() {
        MutexLock l(&mu_);
        return device_ == nullptr;
    }

  private:
    Mutex mu_;
    DeviceTransferState* device_ GUARDED_BY(mu_) = nullptr;
};

}  // namespace kestrun::testing
