// The fixture of tests that run the device code on a fixture sysfs tree: the
// fake usbfs and peers, a device manager over them, the log captured, the
// configuration emptied after each test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "devices/admission.h"
#include "devices/device_manager.h"
#include "tests/devices/sysfs_fixture.h"
#include "tests/support/log_capture.h"

namespace kestrun::testing {

class SysfsDeviceTest : public ::testing::Test {
  protected:
    void TearDown() override { resetDeviceState(manager_.table()); }
    bool logged(const std::string& text) { return log_.contains(text); }

    SysfsFixture fx_;
    FakeUsbfs usbfs_;
    FakePeers peers_;
    DeviceManager manager_{peers_, usbfs_};
    LogCapture log_;
    AdmissionLists admission_;
};

}  // namespace kestrun::testing
