/*
 * Copies a record's client-visible facts into a DeviceSummary, which owns its own descriptor
 * buffer, and defines the record's special members where DeviceTransferState is a complete type.
 */
#include "devices/device_record.h"

#include <cstring>

#include "transfer/device_transfer_state.h"

namespace kestrun {

// Defined here rather than in the header so that the unique_ptr to DeviceTransferState is
// destroyed where that type is complete.
DeviceRecord::DeviceRecord() = default;
DeviceRecord::~DeviceRecord() = default;

DeviceSummary summaryOf(const DeviceRecord& d) {
    DeviceSummary s;
    s.listed = true;
    s.deviceAddress = d.deviceAddress;
    s.vendorId = d.idVendor;
    s.productId = d.idProduct;
    s.state = d.state;
    s.port = d.port;
    s.parentHubAddress = d.parentHubAddress;
    s.portCount = d.portCount;
    memcpy(s.parentContainerId, d.parentContainerId, sizeof s.parentContainerId);
    s.parentContainerIdFlag = d.parentContainerIdFlag;
    memcpy(s.containerId, d.containerId, sizeof s.containerId);
    s.containerIdFlag = d.containerIdFlag;
    memcpy(s.manufacturer, d.manufacturer, sizeof s.manufacturer);
    memcpy(s.product, d.product, sizeof s.product);
    memcpy(s.serial, d.serial, sizeof s.serial);
    memcpy(s.descriptors.get(), d.descriptors, kDescriptorsSize);
    s.sysfsPath = d.sysfsPath;
    s.hub = d.isHub();
    return s;
}

}  // namespace kestrun
