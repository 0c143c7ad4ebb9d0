// The daemon's HotplugSink: what the hot-plug consumer does with an event.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/sysroot.h"
#include "devices/device_manager.h"
#include "devices/device_record.h"
#include "devices/device_table.h"
#include "devices/discovery.h"
#include "devices/hotplug.h"
#include "devices/sysfs.h"

namespace kestrun {

namespace {

// Posts the surprise removal of the record at address with this sysfs path
// and waits until the DeviceManager thread has finished it.
void unmanageByIdentity(DeviceManager& manager, uint32_t address, const std::string& sysfsPath) {
    DeviceManagerWorkItem item;
    item.kind = WORK_UNMANAGE_DEVICE;
    item.deviceAddress = address;
    item.sysfsPath = sysfsPath.c_str();
    (void)manager.postWorkItem(&item);
}

class DeviceHotplugSink final : public HotplugSink {
  public:
    DeviceHotplugSink(AdmissionLists& lists, DeviceManager& manager)
        : lists_(lists), manager_(manager) {}

    void deviceAdded(const std::string& devpath) override {
        processHotplugAdd(manager_, lists_, devpath);
    }

    void deviceRemoved(const std::string& devpath) override {
        // Records keep the resolved "/sys/devices/..." path, the devpath's
        // "/sys" form. An i2c client named 0-0011 or a device whose digits
        // spell another's address finds nothing here.
        std::string path = sysfsForm(devpath);
        uint32_t address = 0;
        bool found = false;
        manager_.table().withFirst([&](const DeviceRecord& d) { return path == d.sysfsPath; },
                                   [&](const DeviceRecord& d) {
                                       address = d.deviceAddress;
                                       found = true;
                                   });
        if (found) unmanageByIdentity(manager_, address, path);
    }

    void rescan() override {
        std::vector<std::pair<uint32_t, std::string>> listed;
        manager_.table().forEach(
            [](const DeviceRecord&) { return true; },
            [&](const DeviceRecord& d) { listed.emplace_back(d.deviceAddress, d.sysfsPath); });
        // Looked at outside the list's lock.
        for (const auto& [address, path] : listed) {
            if (!path.empty() && !dirExists(sysPath(path)))
                unmanageByIdentity(manager_, address, path);
        }
        enumerateDevices(manager_, lists_);
    }

  private:
    AdmissionLists& lists_;
    DeviceManager& manager_;
};

}  // namespace

std::unique_ptr<HotplugSink> makeDeviceHotplugSink(AdmissionLists& lists, DeviceManager& manager) {
    return std::make_unique<DeviceHotplugSink>(lists, manager);
}

}  // namespace kestrun
