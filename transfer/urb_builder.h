// URB builders: plain functions from a request to the shapes of the usbfs URBs
// that carry it, within the URB size limits. The worker turns each shape into
// a URB; tests read the shapes directly.
#pragma once

#include <cstdint>
#include <vector>

#include "transfer/device_request.h"

namespace kestrun {

constexpr uint32_t kDefaultUrbSizeLimit = 16384;
constexpr uint32_t kDefaultIsoUrbSizeLimit = 196608;
constexpr uint32_t kLargeUrbSizeLimit = 52428800;
// usbfs refuses isochronous URBs of more packets.
constexpr uint32_t kMaxIsoPacketsPerUrb = 128;
constexpr uint32_t kIsoDescriptorSize = 12;
constexpr uint32_t kSetupPacketSize = 8;

struct UrbSizeLimits {
    uint32_t urbSizeLimit = kDefaultUrbSizeLimit;        // bulk, interrupt, control
    uint32_t isoUrbSizeLimit = kDefaultIsoUrbSizeLimit;  // sum of one URB's packets
    // The kernel's usbfs memory limit (usbfs_memory_mb) in bytes, shared by
    // every device; 0 when unknown or unlimited.
    uint64_t usbfsMemoryBytes = 0;
};

struct UrbShape {
    uint8_t type = 0;  // USBDEVFS_URB_TYPE_*
    uint8_t endpoint = 0;
    uint32_t flags = 0;
    uint64_t offset = 0;  // into the transfer's data
    uint32_t length = 0;  // data bytes (control: the data stage, without setup)
    uint32_t streamId = 0;
    int32_t index = 0;
    bool isLast = false;
    uint32_t firstPacket = 0;  // iso
    uint32_t packetCount = 0;  // iso; 0 for a packet the limit cannot hold
};

// Each builder replaces the contents of *shapes (the worker keeps one vector
// for all its requests, so a transfer allocates nothing here).
//
// Bulk and interrupt. Stream transfers are bulk whatever urbType says.
void bulkUrbShapes(const BulkIntTransferRequest& request, uint32_t urbSizeLimit,
                   std::vector<UrbShape>* shapes);
// Control, for every request not carried out by ioctl: each shape is a complete
// control request whose wLength is its length.
void controlUrbShapes(const ControlTransferRequest& request, uint32_t urbSizeLimit,
                      std::vector<UrbShape>* shapes);
// Isochronous. Batches of at most 128 packets whose lengths add up to at most the
// limit. *overflowLines counts the batches closed at 128 with packets left
// (each is worth the "> 128 frames" line). A packet longer than the limit
// ends the list with an empty batch, which cannot be submitted.
void isoUrbShapes(const IsoTransferRequest& request, uint32_t isoUrbSizeLimit, int* overflowLines,
                  std::vector<UrbShape>* shapes);

// The three standard requests carried out by ioctl rather than by URB.
enum class ControlIoctl { kNone, kSetConfiguration, kSetInterface, kClearHalt };
ControlIoctl controlIoctlFor(const UsbSetup& setup);

// Reads a kernel release text ("6.1.0-13-amd64\n"): 3.3 and later take the
// large limits. Logs why it keeps the small ones.
UrbSizeLimits selectUrbSizeLimits(const char* release);
// Reads /proc/sys/kernel/osrelease and selects the limits from it.
UrbSizeLimits loadUrbSizeLimits();
// Raises usbcore's usbfs_memory_mb to 64 when it is 1-63. 0 is the kernel's
// "no limit" and is left alone, as is anything above 63. Returns the limit
// in force afterwards, in MB: 0 for none, -1 when it could not be read (or
// the raise failed).
long raiseUsbfsMemoryLimit();

}  // namespace kestrun
