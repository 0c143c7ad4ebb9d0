// The DeviceManager thread and its work queue.
//
// Binds, unbinds, kicks, ignores, hot-unplug removals and connection removals
// all run on one thread, one at a time, in the order they were posted. A
// producer posts a DeviceManagerWorkItem and blocks until the thread marks it
// done; the item carries no result back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "core/mutex.h"
#include "core/queue.h"
#include "core/thread.h"
#include "devices/bind_queue.h"
#include "devices/bindings.h"
#include "devices/device_operations.h"
#include "devices/device_table.h"

namespace kestrun {

class DevicePeers;
class UsbfsOps;

enum DeviceManagerWorkKind : uint32_t {
    WORK_UNMANAGE_DEVICE = 0,
    WORK_BIND = 2,
    WORK_UNBIND = 3,
    WORK_IGNORE_DEVICE = 4,
    WORK_REMOVE_CONNECTION = 5,
};

struct DeviceManagerWorkItem {
    uint32_t kind = 0;
    uint16_t connectionId = 0;
    uint32_t deviceAddress = 0;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    const char* serial = nullptr;  // owned by the producer
    const char* reason = nullptr;  // owned by the producer
    // WORK_UNMANAGE_DEVICE: when set, only the record at deviceAddress whose
    // sysfs path this is goes (addresses are not one-to-one). Producer's.
    const char* sysfsPath = nullptr;
    Mutex lock;
    CondVar doneCondition{&lock};
    bool done GUARDED_BY(lock) = false;
    // Set when its connection's removal began while the producer waited:
    // the producer has gone and the DeviceManager thread frees the item.
    bool abandoned GUARDED_BY(lock) = false;
};

// The ignore itself (adding the IgnoredDevices entry, unmanaging matching
// devices) belongs to the ignore component; the manager's owner hands it in
// (the server ignoreDevice, tests a recording fake). Without one an allowed
// ignore does nothing.
class DeviceManager;
using IgnoreDeviceFn = void (*)(DeviceManager& manager, uint16_t connectionId, uint16_t vendorId,
                                uint16_t productId, const char* serial);

// The device table and the discovery lock, the DeviceManager thread with
// its work queue, bindUnbindProcessingThread with the bind/unbind queue, the
// table of managed devices, and the bindings they make and end. The peers and the usbfs calls are
// its owner's (the server's DaemonPeers and the kernel's calls, tests' fakes) and outlive it.
// Constructed without threads; the start and stop methods are called by the
// owner on one thread (main in the daemon). A start that fails leaves
// nothing running; every stop is safe to call when its start failed or never
// ran. The destructor stops whatever still runs. Its two queue locks are
// never held together; the discovery lock is taken before the table's and
// never with either of them.
class DeviceManager {
  public:
    DeviceManager(DevicePeers& peers, UsbfsOps& usbfs, IgnoreDeviceFn ignoreDevice = nullptr)
        : peers_(peers), usbfs_(usbfs), ignoreDevice_(ignoreDevice) {}
    ~DeviceManager();
    DeviceManager(const DeviceManager&) = delete;
    DeviceManager& operator=(const DeviceManager&) = delete;

    // Starts deviceManagerThread (startDeviceManager and stopDeviceManager
    // add the device lists around these). 0, or -errno when the thread
    // cannot be created.
    [[nodiscard]] int startDeviceManagerThread() EXCLUDES(postMu_);
    // Appends the stop marker and joins the thread; items posted before it
    // are still carried out, posts after it are refused.
    void stopDeviceManagerThread() EXCLUDES(postMu_);

    // Posts the item and waits until it is done. 1 done, 0 refused because
    // the DeviceManager thread is not running (nothing was carried out).
    [[nodiscard]] int postWorkItem(DeviceManagerWorkItem* item) EXCLUDES(postMu_);

    // For the work a connection's requests post (the ignore request on its
    // dispatch thread, its binds and unbinds on bindUnbindProcessingThread):
    // the item (allocated with new, given away) is refused once that
    // connection's removal has begun, and waited for only until it begins,
    // so the removal, which joins the dispatch thread, can never wait behind
    // it. 1 done; 0 refused or given up (not carried out; nothing is
    // answered).
    [[nodiscard]] int postConnectionWorkItem(DeviceManagerWorkItem* item) EXCLUDES(postMu_);

    // The first step of a connection's removal, on the DeviceManager thread:
    // from here on that connection's posts are refused, every producer of it
    // still waiting stops waiting (its item is dropped), and its binds and
    // unbinds still queued are dropped. Cleared once
    // the removal has finished, when no thread of that connection is left.
    void markConnectionRemoving(uint16_t connectionId) EXCLUDES(postMu_);
    void clearConnectionRemoving(uint16_t connectionId) EXCLUDES(postMu_);
    // The connection's devices are unbound (what removeConnection needs from
    // the device side before it stops the connection's threads).
    void connectionRemovalBegins(uint16_t connectionId);

    // Carries out one item on the calling thread (the DeviceManager thread's
    // step, for tests).
    void carryOutWorkItem(DeviceManagerWorkItem* item) EXCLUDES(postMu_);

    // The devices managed.
    DeviceTable& table() { return table_; }
    // Held by discovery from the check that an address is not yet listed to
    // the end of its admission (devices/discovery.h).
    Mutex& discoveryLock() RETURN_CAPABILITY(discoveryMu_) { return discoveryMu_; }
    // Which connection holds which device.
    BindingTable& bindings() { return bindings_; }
    DevicePeers& peers() { return peers_; }
    UsbfsOps& usbfs() { return usbfs_; }
    // The transfer engine's view of the table and its device operations.
    DeviceDirectory& directory() { return directory_; }
    DeviceOperations& operations() { return operations_; }

    // Handlers of MSG_BIND (25) and MSG_UNBIND (35): queue a BindRequest.
    void handleBindRequest(uint16_t connectionId, uint32_t deviceAddress);
    void handleUnbindRequest(uint16_t connectionId, uint32_t deviceAddress);
    // One request as bindUnbindProcessingThread handles it.
    void processBindRequest(const BindRequest& request) EXCLUDES(postMu_);

    // Queues the removal of a connection and waits until removeConnection
    // has finished. 1 done, 0 when the DeviceManager thread is not running
    // (nothing is removed). The ping watchdog's way, through
    // ConnectionEvents.
    [[nodiscard]] int postConnectionRemoval(uint16_t connectionId, const char* reason)
        EXCLUDES(postMu_);

    // 0, or -errno when the thread cannot be created (the caller logs it).
    [[nodiscard]] int startBindUnbindProcessingThread();
    // NULL to the queue, join, free what is left.
    void stopBindUnbindProcessingThread();
    // deviceManagerThread; 0 or -errno. The owner starts the port threads
    // first.
    [[nodiscard]] int startDeviceManager() EXCLUDES(postMu_);
    // Unmanages every device on the calling thread, then ends
    // deviceManagerThread. The owner stops the port threads before and
    // clears the port-power list after.
    void stopDeviceManager() EXCLUDES(postMu_);

  private:
    void deviceManagerThread() EXCLUDES(postMu_);
    void bindUnbindProcessingThread() EXCLUDES(postMu_);
    void queueBindRequest(uint16_t connectionId, uint32_t deviceAddress, uint8_t bind);
    // postConnectionWorkItem; fromBindQueue: refused too when the request
    // the bind thread holds was dropped by its connection's removal.
    int postConnectionWork(DeviceManagerWorkItem* item, bool fromBindQueue) EXCLUDES(postMu_);
    void ignoreGate(const DeviceManagerWorkItem* item);

    DevicePeers& peers_;
    UsbfsOps& usbfs_;
    const IgnoreDeviceFn ignoreDevice_;
    DeviceTable table_;
    // Never a list lock: hooks may run under it.
    Mutex discoveryMu_;
    DeviceListDirectory directory_{table_};
    HookedDeviceOperations operations_{table_, peers_};
    BindingTable bindings_;

    Queue<DeviceManagerWorkItem> workQueue_;
    Thread thread_;
    // Guards the running flag together with the appends, so that no item
    // can be queued behind the stop marker where nothing would ever take
    // it. Also guards the list of connection producers still waiting and the
    // connection being removed, so that a connection's post either comes
    // before its removal's mark (and is given up by it) or is refused.
    // Before any item's lock.
    Mutex postMu_;
    bool running_ GUARDED_BY(postMu_) = false;
    std::vector<DeviceManagerWorkItem*> connectionWaiters_ GUARDED_BY(postMu_);
    // Removals run one at a time, on the DeviceManager thread; 0: none.
    uint16_t removingConnection_ GUARDED_BY(postMu_) = 0;

    // Its lock is taken after postMu_, or alone.
    BindQueue bindQueue_;
    Thread bindThread_;
    bool bindThreadRunning_ = false;  // the owner's thread only
};

}  // namespace kestrun
