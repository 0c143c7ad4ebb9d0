// DeviceRequest: one thing a client (or a capture) asks of a device, handed to
// the device's worker with TransferEngine::queueDeviceRequest.
//
// Builders allocate it with new (fields zero by default), fill the fields of
// their op and give it away; the worker or failDeviceRequestThread deletes it.
// Buffers it points to stay their owners' (stated per field).
#pragma once

#include <cstdint>

namespace kestrun {

enum DeviceOp : uint32_t {
    OP_CLEAR_HALT = 0,
    OP_ABORT_ENDPOINT = 1,
    OP_RESET_ENDPOINT = 2,
    OP_RESET_DEVICE = 3,
    OP_RESET_AND_RESTORE = 4,
    OP_BULK_INT_TRANSFER = 5,
    OP_ALLOC_STREAMS = 6,
    OP_FREE_STREAMS = 7,
    OP_FULL_ENDPOINT_RESET = 8,
    OP_ISO_TRANSFER = 9,
    OP_CONTROL_TRANSFER = 10,
};

// Called on the thread that completes the request, never under an engine lock.
using SimpleCallback = void (*)(int32_t status, void* context);
using StreamsCallback = void (*)(void* context, int32_t status, uint16_t connectionId);
using TransferCallback = void (*)(void* context, int32_t status, int32_t actualLength,
                                  int32_t errorCount, int32_t startFrame, uint16_t connectionId);

// Bit 1 of bulkFlags and controlFlags: a short packet is an error, for the
// last IN URB too.
constexpr uint32_t kShortNotOkFlag = 0x02;

struct UsbSetup {
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;
};

struct DeviceRequest {
    uint32_t deviceAddress = 0;
    uint32_t endpoint = 0;  // low 8 bits; bit 7 = IN
    SimpleCallback simpleCallback = nullptr;
    void* context = nullptr;
    uint8_t restoreConfiguration = 0;             // op 4; 0 = keep
    uint8_t restoreInterfaceCount = 0;            // op 4
    const uint8_t* restoreAltSettings = nullptr;  // op 4, 16 bytes, owned by context
    uint32_t op = 0;
    uint8_t* queuedFlag = nullptr;  // set to 1 when the request was queued
    // Not 0: carried out only while this connection holds the device's
    // binding, checked in the same look-up that queues it; otherwise
    // answered -19. A capture's reset (0) has no holder yet.
    uint16_t requiredHolder = 0;

    uint32_t streamCount = 0;            // op 6
    uint32_t streamEndpointCount = 0;    // ops 6, 7
    uint8_t* streamEndpoints = nullptr;  // ops 6, 7: delete[]d by the worker once used
    StreamsCallback streamsCallback = nullptr;

    uint32_t bulkFlags = 0;  // op 5
    uint8_t urbType = 0;     // op 5: 1 interrupt, 3 bulk
    uint32_t bulkLength = 0;
    const uint8_t* bulkOutData = nullptr;  // owned by the context (in the request message)
    uint8_t* bulkInData = nullptr;         // inside the reply message
    uint32_t streamId = 0;
    uint16_t connectionId = 0;  // ops 5, 6, 7, 9, 10
    TransferCallback bulkCallback = nullptr;

    uint16_t isoPacketCount = 0;  // op 9
    uint32_t isoDataLength = 0;
    const uint8_t* isoOutData = nullptr;
    uint8_t* isoInData = nullptr;
    uint8_t* isoPacketResults = nullptr;      // isoPacketCount x 12 bytes, reply message
    const uint8_t* isoDescriptors = nullptr;  // isoPacketCount x 12 bytes, TransferContext
    TransferCallback isoCallback = nullptr;

    uint32_t controlFlags = 0;  // op 10
    UsbSetup setup;
    const uint8_t* controlOutData = nullptr;  // wLength bytes
    // OUT only, optional: 8 writable bytes for the setup packet directly in
    // front of controlOutData (both inside the request message, owned by the
    // context). A transfer that fits one URB is submitted from there in place.
    uint8_t* controlOutPacket = nullptr;
    uint8_t* controlInData = nullptr;
    TransferCallback controlCallback = nullptr;
};

}  // namespace kestrun
