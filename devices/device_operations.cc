/*
 * Runs the device operations of a captured device and prepares a device for capture. Each
 * operation (clear halt, reset endpoint, reset device, set configuration) first offers its event
 * to a device hook through hookStep; only when the hook neither handles nor fails it does the
 * usbfs call run. That call goes through a Ref acquired from the device's handle, so the state
 * stays valid while the call runs. Reset and set configuration release interfaces 0 to 7 first,
 * retry once after a second on -EBUSY, and then claim the interfaces again. Capture preparation
 * unmounts on a storage appliance, detaches kernel drivers, resets through the transfer engine,
 * and records whether zero-copy may be used.
 */
#include "devices/device_operations.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "core/log.h"
#include "core/mutex.h"
#include "core/platform.h"
#include "core/property_store.h"
#include "core/wire_status.h"
#include "devices/bind.h"
#include "devices/bind_reply.h"
#include "devices/device_manager.h"
#include "devices/device_peers.h"
#include "devices/device_record.h"
#include "devices/device_table.h"
#include "devices/hooks.h"
#include "devices/storage_release.h"
#include "transfer/device_transfer_state.h"

namespace kestrun {

namespace {

// The system call wrapper's result, as the operations report it.
int32_t wrapperResult(int r) {
    // Negative wrapper results all become kStatusFailed, and non-negative ones pass unchanged:
    // -EBUSY gives kStatusFailed, 0 gives 0.
    return r < 0 ? kStatusFailed : r;
}

void releaseInterfaces(Usbfs& u) {
    // Goes in interface order and stops at the first failure, so an interface after a gap (say 0
    // and 2 with no 1) is never released.
    for (unsigned i = 0; i < 8; ++i) {
        if (u.releaseInterface(i) < 0) break;
    }
}

void claimInterfaces(Usbfs& u) {
    // Mirrors releaseInterfaces: the claim also stops at the first interface that fails.
    for (unsigned i = 0; i < 8; ++i) {
        if (u.disconnectClaim(i) < 0) break;
    }
}

void abortIfInFlight(DeviceTransferState& device, uint32_t endpoint) {
    // A word above 255 names no endpoint byte: nothing to abort.
    if (endpoint > 0xff || device.countInflightUrbs(endpoint) == 0) return;
    device.discardUrbs(endpoint, "abort endpoint");
}

// Signalled under its lock, so the waiter, whose stack holds this object, sees done and returns
// only after requestDone has let the lock go.
struct CompletionSignal final : RequestCompletion {
    void requestDone(const TransferResult& outcome) override {
        MutexLock l(&lock);
        result = outcome.status;
        done = true;
        condition.signal();
    }
    Mutex lock;
    CondVar condition{&lock};
    bool done GUARDED_BY(lock) = false;
    int32_t result GUARDED_BY(lock) = 0;
};

int32_t waitCompletion(CompletionSignal* s) {
    MutexLock l(&s->lock);
    while (!s->done) s->condition.wait(&s->lock);
    return s->result;
}

}  // namespace

// True only when the record exists and has transfer state; fn runs inside the table's withRecord
// callback, not after it.
bool DeviceListDirectory::withTransferState(uint32_t deviceAddress,
                                            const std::function<void(DeviceTransferState&)>& fn) {
    bool found = false;
    table_.withRecord(deviceAddress, [&](DeviceRecord& d) {
        if (!d.transfer) return;
        found = true;
        fn(*d.transfer);
    });
    return found;
}

// kHookHandled: 1 without touching the device; kHookFailed: -1; otherwise
// 0 and the operation goes on.
int HookedDeviceOperations::hookStep(const char* event, uint32_t address, bool withProduct,
                                     int* result) {
    // The product text goes to the hook only for the reset. A handled hook reports 1 and a failed
    // one reports kStatusFailed, and in both cases the device is not touched.
    DeviceSummary d = table_.summary(address);
    int r = runDeviceHook(peers_, event, d.vendorId, d.productId, withProduct ? d.product : nullptr,
                          d.sysfsPath.c_str(), address, d.descriptors.get(), {}, nullptr);
    if (r == kHookHandled) {
        *result = 1;
        return 1;
    }
    if (r == kHookFailed) {
        *result = kStatusFailed;
        return 1;
    }
    return 0;
}

int32_t HookedDeviceOperations::clearHaltOp(DeviceTransferState& device, uint8_t endpoint) {
    int32_t result = 0;
    if (hookStep("onClearHalt", device.deviceAddress, false, &result)) return result;
    return clearHalt(device, endpoint);
}

int32_t HookedDeviceOperations::clearHalt(DeviceTransferState& device, uint32_t endpoint) {
    if (!device.handle.isOpen()) return kStatusNoDevice;
    abortIfInFlight(device, endpoint);
    // Acquired after the abort; a null Ref means the handle was closed meanwhile, reported as
    // kStatusNoDevice.
    UsbfsHandle::Ref ref = device.handle.acquire();
    if (!ref) return kStatusNoDevice;
    return wrapperResult(ref->clearHalt(endpoint));
}

int32_t HookedDeviceOperations::resetEndpoint(DeviceTransferState& device, uint8_t endpoint) {
    int32_t result = 0;
    if (hookStep("onResetEp", device.deviceAddress, false, &result)) return result;
    if (!device.handle.isOpen()) return kStatusNoDevice;
    abortIfInFlight(device, endpoint);
    UsbfsHandle::Ref ref = device.handle.acquire();
    if (!ref) return kStatusNoDevice;
    return wrapperResult(ref->resetEndpoint(endpoint));
}

int32_t HookedDeviceOperations::resetDevice(DeviceTransferState& device) {
    const uint32_t address = device.deviceAddress;
    int32_t result = 0;
    if (hookStep("onReset", address, true, &result)) return result;
    UsbfsHandle::Ref ref = device.handle.acquire();
    if (!ref) return kStatusNoDevice;
    // Interfaces are released before the reset and claimed again afterwards whatever the reset
    // returned.
    releaseInterfaces(*ref.operator->());
    int r = ref->resetDevice();
    // Exactly one retry: the second call's result is returned even if it is -EBUSY again.
    if (r == -EBUSY) {
        logInfo("Resetting device %u but it was busy, trying again in 1 sec", address);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        r = ref->resetDevice();
    }
    claimInterfaces(*ref.operator->());
    return wrapperResult(r);
}

int32_t HookedDeviceOperations::syncSetConfig(DeviceTransferState& device, int32_t value) {
    int32_t result = 0;
    if (hookStep("onSetConfiguration", device.deviceAddress, false, &result)) return result;
    return setConfiguration(device, value);
}

int32_t HookedDeviceOperations::setConfiguration(DeviceTransferState& device, int32_t value) {
    const uint32_t address = device.deviceAddress;
    UsbfsHandle::Ref ref = device.handle.acquire();
    if (!ref) return kStatusNoDevice;
    releaseInterfaces(*ref.operator->());
    int r = ref->setConfiguration(value);
    // Same single retry after one second as the reset, then the interfaces are claimed again
    // whatever the result.
    if (r == -EBUSY) {
        logInfo("Setting configuration %d for device %u but it was busy, trying again in 1 sec",
                value, address);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        r = ref->setConfiguration(value);
    }
    claimInterfaces(*ref.operator->());
    return wrapperResult(r);
}
int32_t syncSetConfigOf(DeviceTable& table, uint32_t address, int32_t value) {
    // The Ref pins the state: an unmanage closes the handle, waiting for
    // this call, before it frees the state.
    DeviceTransferState* state = nullptr;
    UsbfsHandle::Ref pin;
    table.withRecord(address, [&](DeviceRecord& d) {
        if (!d.transfer) return;
        pin = d.transfer->handle.acquire();
        if (pin) state = d.transfer.get();
    });
    // Null when there is no record, no transfer state, or the handle could no longer be acquired.
    if (state == nullptr) return kStatusNoDevice;
    // pin stays alive until this returns, holding the handle for the whole call.
    return HookedDeviceOperations::setConfiguration(*state, value);
}

UsbfsHandle::Ref acquireDeviceHandle(DeviceTable& table, uint32_t address) {
    UsbfsHandle::Ref ref;
    table.withRecord(address, [&](DeviceRecord& d) {
        if (d.transfer) ref = d.transfer->handle.acquire();
    });
    return ref;
}

// Returns the unmount's nonzero result, BIND_ERROR after a failed reset, and 1 once the device is
// ready.
int prepareDeviceForCapture(DeviceManager& manager, const StorageRelease& storage, uint32_t address,
                            uint16_t connectionId) {
    DeviceTable& table = manager.table();
    // A storage appliance's own mounts of the disk go first; a disk that
    // cannot be unmounted stays with the kernel, untouched.
    if (platformInfo().isNas) {
        if (int r = storage.unmountBeforeGrab(table, address); r != 0) return r;
    }

    // Detach every kernel driver but usbfs's own claim.
    if (UsbfsHandle::Ref ref = acquireDeviceHandle(table, address)) {
        // Interfaces 0 to 15 are all tried. An interface whose driver cannot be read is skipped
        // and the loop goes on, unlike the release and claim loops.
        for (unsigned i = 0; i < 16; ++i) {
            char driver[256] = {};
            if (ref->getDriver(i, driver, sizeof driver) == 0 &&
                strstr(driver, "usbfs") == nullptr) {
                (void)ref->disconnectDriver(i);
            }
        }
    }

    // Reset through the worker, in order with the device's requests.
    int32_t r = kStatusNoDevice;
    if (TransferEngine* engine = manager.peers().transferEngine()) {
        CompletionSignal signal;
        // The request is handed to the engine and queued behind the device's other requests;
        // signal lives on this stack, and waitCompletion blocks until the engine reports the
        // reset's status.
        engine->queueDeviceRequest(address, 0, new DeviceRequest(ResetDeviceRequest{}, signal));
        r = waitCompletion(&signal);
    }

    // A failed reset: the device is given up.
    if (r < 0) {
        uint16_t vendorId = 0, productId = 0;
        table.withRecord(address, [&](const DeviceRecord& d) {
            vendorId = d.idVendor;
            productId = d.idProduct;
        });
        logError("Error %d resetting device 0x%04x/0x%04x for capture", r, vendorId, productId);
        char text[512];
        snprintf(text, sizeof text, "Error \"%s\" (%d) trying to use this device.", strerror(-r),
                 r);
        manager.peers().sendText(connectionId, text);
        // Its drivers are detached: do not leave it without any.
        giveBackAfterFailedCapture(manager, address);
        // The device has already been given back to the kernel here, so the caller only sees
        // BIND_ERROR.
        return BIND_ERROR;
    }

    // Zero-copy probe.
    std::optional<std::string> iso = getStringProperty("EnableIsoZeroCopy", "0");
    // Either property set to "1" asks for the probe; the bulk/interrupt one is read only when the
    // iso one is not "1".
    bool wanted = iso && *iso == "1";
    if (!wanted) {
        std::optional<std::string> bulk = getStringProperty("EnableBulkIntZeroCopy", "0");
        wanted = bulk && *bulk == "1";
    }
    if (wanted) {
        uint32_t caps = 0;
        bool mmap = false;
        if (UsbfsHandle::Ref ref = acquireDeviceHandle(table, address)) {
            // mmap is true only when the capability query succeeds and reports USBDEVFS_CAP_MMAP.
            // A handle that cannot be acquired leaves it false, so zeroCopyAllowed is then stored
            // as false.
            mmap = ref->getCapabilities(&caps) == 0 && (caps & USBDEVFS_CAP_MMAP) != 0;
        }
        // Without either property, zeroCopyAllowed is left as it was.
        table.withRecord(address, [&](DeviceRecord& d) {
            if (d.transfer) d.transfer->zeroCopyAllowed.store(mmap);
        });
    }
    return 1;
}

}  // namespace kestrun
