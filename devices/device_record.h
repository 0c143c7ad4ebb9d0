// DeviceRecord: what the server keeps for every USB device it manages. The
// records are owned by a DeviceTable (devices/device_table.h), which says
// how they are reached.
#pragma once

#include <time.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/unique_fd.h"
#include "devices/device_address.h"

namespace kestrun {

class DeviceTransferState;

constexpr uint8_t DEVICE_REMOVED = 0;
constexpr uint8_t DEVICE_AVAILABLE = 1;
constexpr uint8_t DEVICE_BOUND = 3;

constexpr size_t kDescriptorsSize = 65553;  // 18-byte device descriptor + 65535
constexpr uint8_t kHubClass = 9;

struct DeviceRecord {
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    char manufacturer[64] = {};
    char product[64] = {};
    // The sysfs "descriptors" file, zero-filled after the bytes read.
    uint8_t descriptors[kDescriptorsSize] = {};
    char serial[128] = {};
    uint8_t state = DEVICE_AVAILABLE;
    uint8_t speed = 0;  // 0 low, 1 full, 2 high, 3 super
    uint8_t port = 0;
    uint32_t parentHubAddress = 0;
    uint8_t parentContainerId[16] = {};
    uint8_t parentContainerIdFlag = 0;
    uint8_t containerId[16] = {};
    uint8_t containerIdFlag = 0;
    uint8_t portCount = 0;
    uint32_t deviceAddress = 0;
    // When a request last finished before the transfer state existed (tests
    // and records without one); the worker's own time is in transfer.
    timespec lastRequestTime = {0, 0};
    // The whole resolved path, however long: hot-plug removal and the rescan
    // find the record by it. Empty when it cannot be resolved.
    std::string sysfsPath;
    // The transfer engine's part: the usbfs handle, the request queue, the
    // in-flight URBs, the completion queue and the worker, reaper and
    // completion threads. Freed only after those threads have been stopped.
    std::unique_ptr<DeviceTransferState> transfer;
    UniqueFd parentHubFd;  // the parent hub's node, for its port requests
    char devicePath[255] = {};
    uint8_t nodeCreated = 0;

    DeviceRecord();
    ~DeviceRecord();
    DeviceRecord(const DeviceRecord&) = delete;
    DeviceRecord& operator=(const DeviceRecord&) = delete;

    bool isHub() const { return descriptors[4] == kHubClass; }
};

// A copy of the facts clients and scripts learn about a device, taken in one
// look-up so that nothing of the record is read outside its table's lock.
// A device that is not listed copies as zeroes (listed false, descriptors
// zero-filled, state 0) at the address asked for.
struct DeviceSummary {
    bool listed = false;
    uint32_t deviceAddress = 0;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint8_t state = 0;
    uint8_t port = 0;
    uint32_t parentHubAddress = 0;
    uint8_t portCount = 0;
    uint8_t parentContainerId[16] = {};
    uint8_t parentContainerIdFlag = 0;
    uint8_t containerId[16] = {};
    uint8_t containerIdFlag = 0;
    char manufacturer[64] = {};
    char product[64] = {};
    char serial[128] = {};
    std::unique_ptr<uint8_t[]> descriptors{new uint8_t[kDescriptorsSize]()};
    std::string sysfsPath;
    bool hub = false;
};

DeviceSummary summaryOf(const DeviceRecord& record);

}  // namespace kestrun
