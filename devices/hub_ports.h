// Hub ports: the status and the power switch of the port a managed device
// sits on, the USB 3 companion hub that shares that port's power, and claims
// of a port for usbfs (the kernel then leaves a device on it alone).
//
// Requests go to the device's parent hub through the usbfs handle that the
// device record keeps (opened by addDevice). That handle exists also for a
// device on a root hub's port, although root hubs are never managed. A
// look-up holds the device list's lock only to copy what it needs, taking a
// duplicate of the hub's descriptor: an unmanage may close the record's own
// at any moment. No lock is held across a control transfer.
//
// Status values are those peers know: 0 done (4, the bytes received, for a
// port status), -1 a control transfer failed, -19 no device, hub or port.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/mutex.h"
#include "core/unique_fd.h"
#include "devices/container_id.h"
#include "devices/port_threads.h"
#include "devices/usbfs_ops.h"

namespace kestrun {

class DeviceTable;

// Where a device was when its port power was first switched, so that the
// port can be switched on again after the device vanished with the power.
// One per device address, never changed, kept until the device manager stops.
struct PortPowerEntry {
    uint32_t deviceAddress = 0;
    uint32_t hubAddress = 0;
    uint8_t port = 0;
    char hubNode[256] = {};  // the hub's usbfs node at the time
};

// The port status word reported for a device without a hub handle: connected,
// enabled and powered, with the low- or high-speed bit of its speed.
uint16_t portStatusFromSpeed(uint8_t speed);

// Port count (bNbrPorts) and power-switching mode (wHubCharacteristics & 3)
// of the hub behind fd. 1, or 0 with nothing written.
int readHubInfo(const ControlRequest& control, uint8_t* portCount, uint8_t* mode);

// True for a class request to a hub port that sets or clears PORT_POWER.
bool isPortPowerRequest(uint8_t requestType, uint8_t request, uint16_t value);

// The hub ports of the managed devices: their requests, the port-power
// places and the port threads. Built without threads on the device table
// and the usbfs calls it uses, which outlive it; startPortThreads and
// stopPortThreads are the owner's (the device manager's start and stop).
// Any other member may be called from any thread.
class HubPorts {
  public:
    HubPorts(DeviceTable& table, UsbfsOps& usbfs) : table_(table), usbfs_(usbfs) {}
    HubPorts(const HubPorts&) = delete;
    HubPorts& operator=(const HubPorts&) = delete;

    // The devices whose ports these are.
    DeviceTable& table() { return table_; }

    // Takes port work (again, after a stop).
    void startPortThreads() { threads_.reopen(); }
    // Refuses new port work, cuts a power cycle's pause short and waits for
    // the rest to end; before the devices are unmanaged.
    void stopPortThreads() { threads_.close(); }
    // Forgets every device's place; once the devices are gone.
    void clearPortPowerList() EXCLUDES(placesMu_);
    // Waits until no port work waits or runs, without stopping (tests).
    void waitPortThreadsIdle() { threads_.waitIdle(); }
    // The places remembered.
    size_t portPowerEntries() EXCLUDES(placesMu_);

    // The port status request of a device: the status (4, -1 or -19) and the
    // port's wPortStatus in *portStatus (0 on failure).
    int32_t getPortStatus(uint32_t deviceAddress, uint16_t* portStatus);

    // Switches the power of the device's port, on the hub and on its USB 3
    // companion. 0, -19 when hub and port cannot be found, else the failing
    // transfer's result (logged).
    int switchHubPortPower(uint32_t deviceAddress, bool on) EXCLUDES(placesMu_);

    // After a port power request on a managed hub's own handle (a client's
    // synchronous control transfer to the hub it holds): the same request on
    // the hub's companion. true with the companion's result (bytes or -errno)
    // in *result, false when the hub has no companion.
    bool repeatOnCompanionHub(uint32_t hubAddress, Usbfs& hub, uint8_t requestType, uint8_t request,
                              uint16_t value, uint16_t index, void* data, uint16_t length,
                              unsigned timeoutMs, int* result);

    // Claims (or releases) the device's port for a connection's message 83
    // (84); no reply. Their warnings are limited for each connection.
    void claimPort(uint16_t connectionId, uint32_t deviceAddress);
    void releasePort(uint16_t connectionId, uint32_t deviceAddress);

    // A connection's port status and port power requests, on the port
    // request pool; done runs there, once. Each is carried out only when the
    // connection still holds the device at its turn, else answered -19 (port
    // status 0) without reaching the hub: a hand-over after the caller's
    // holder check, while the request waited, keeps the new holder's port.
    // When the pool refuses (the connection's share of it taken, or closed)
    // done runs here, with -19; on another connection's thread when that
    // one's request pushed it out.
    void startPortStatusRequest(uint16_t connectionId, uint32_t deviceAddress,
                                std::function<void(int32_t status, uint16_t portStatus)> done);
    void startPortPowerRequest(uint16_t connectionId, uint32_t deviceAddress, bool on,
                               std::function<void(int32_t status)> done);

    // The "power_cycle_port" hook: off, a pause, on, on a port thread of its
    // own so that the caller (the DeviceManager thread at an unbind) goes on
    // at once. At shutdown the pause is cut short and the port switched on
    // at once.
    void startPortPowerCycle(uint32_t deviceAddress);
    // The pause; tests shorten it.
    void setPortCycleDelay(std::chrono::milliseconds delay) { cycleDelayMs_.store(delay.count()); }

  private:
    struct DevicePlace;
    DevicePlace placeOf(uint32_t address);
    std::optional<PortPowerEntry> entryOf(uint32_t address) EXCLUDES(placesMu_);
    void rememberPlace(uint32_t address, uint32_t hubAddress, uint8_t port, const std::string& node)
        EXCLUDES(placesMu_);
    std::string managedHubNode(uint32_t hubAddress);
    // Control requests on a hub's descriptor, through usbfs_.
    ControlRequest controlOnHub(int fd);
    UniqueFd openHubNode(const std::string& node);
    void claimOrRelease(uint16_t connectionId, uint32_t address, bool claim);

    // The other half of the hub behind hubFd: a hub with the same port
    // count, power-switching mode and Container ID but another node. 1 with
    // its read-write handle in *companion, 0 when there is none.
    int findCompanionHub(int hubFd, const uint8_t containerId[16], UniqueFd* companion);
    // The same for a hub known by its node path (as it opens, not as linked).
    int findCompanionHubOf(const std::string& ownNode, uint8_t portCount, uint8_t mode,
                           const uint8_t containerId[16], UniqueFd* companion);

    DeviceTable& table_;
    UsbfsOps& usbfs_;
    std::atomic<int64_t> cycleDelayMs_{5000};
    // Held across the look-up and the append, so one device gets one entry.
    Mutex placesMu_;
    std::vector<PortPowerEntry> places_ GUARDED_BY(placesMu_);
    PortThreads threads_;
};

}  // namespace kestrun
