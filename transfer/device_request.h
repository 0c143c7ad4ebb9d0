// DeviceRequest: one thing a client (or a capture) asks of a device, handed to
// the device's worker with TransferEngine::queueDeviceRequest.
//
// One struct per kind, held in a std::variant whose index is the DeviceOp, and
// one completion for all of them. Builders allocate the request with new and
// give it away; the worker or the engine's refusal deletes it, after its
// completion has been called exactly once. Buffers it points to stay their
// owners' (stated per field); what it holds by value goes with it.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

namespace kestrun {

// In the order of DeviceRequest::Kind's alternatives.
enum class DeviceOp : uint8_t {
    kClearHalt,
    kAbortEndpoint,
    kResetEndpoint,
    kResetDevice,
    kResetAndRestore,
    kBulkIntTransfer,
    kAllocStreams,
    kFreeStreams,
    kFullEndpointReset,
    kIsoTransfer,
    kControlTransfer,
};

// The outcome a request's completion receives (the design's TransferResult).
// Device operations have a status only, the rest 0.
struct TransferResult {
    int32_t status = 0;
    int32_t actualLength = 0;
    int32_t errorCount = 0;
    int32_t startFrame = 0;
};

// A request's one completion: called once, on the thread that completes the
// request (the worker, the reaper, a dispatcher, the cancel thread, or the
// caller of queueDeviceRequest for a refusal), never under an engine lock.
// It owns whatever the request's buffers live in, and may free itself.
class RequestCompletion {
  public:
    virtual void requestDone(const TransferResult& result) = 0;

  protected:
    ~RequestCompletion() = default;
};

// Bit 1 of the bulk and control flags: a short packet is an error, for the
// last IN URB too.
constexpr uint32_t kShortNotOkFlag = 0x02;

struct UsbSetup {
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;
};

// The endpoint word of the endpoint operations: its low 8 bits name the
// endpoint (bit 7 = IN), except for an abort, which matches no endpoint for
// a word above 255.
struct ClearHaltRequest {
    uint32_t endpoint = 0;
};
struct AbortEndpointRequest {
    uint32_t endpoint = 0;
};
struct ResetEndpointRequest {
    uint32_t endpoint = 0;
};
// Aborts, resets and clears the endpoint; answered 0 whatever the steps gave.
struct FullEndpointResetRequest {
    uint32_t endpoint = 0;
};
struct ResetDeviceRequest {};
struct ResetAndRestoreRequest {
    uint8_t configuration = 0;  // 0 = keep
    uint8_t interfaceCount = 0;
    uint8_t altSettings[16] = {};
};

struct StreamsRequest {
    uint32_t streamCount = 0;  // 0 for a free
    uint32_t endpointCount = 0;
    std::unique_ptr<uint8_t[]> endpoints;  // endpointCount bytes
};
struct AllocStreamsRequest : StreamsRequest {};
struct FreeStreamsRequest : StreamsRequest {};

struct BulkIntTransferRequest {
    uint32_t endpoint = 0;  // low 8 bits; bit 7 = IN
    uint32_t flags = 0;
    uint8_t urbType = 0;  // 1 interrupt, 3 bulk
    uint32_t length = 0;
    const uint8_t* outData = nullptr;  // owned by the completion
    uint8_t* inData = nullptr;         // inside the reply message
    uint32_t streamId = 0;
};

struct IsoTransferRequest {
    uint32_t endpoint = 0;
    uint16_t packetCount = 0;
    uint32_t dataLength = 0;
    const uint8_t* outData = nullptr;
    uint8_t* inData = nullptr;
    uint8_t* packetResults = nullptr;      // packetCount x 12 bytes, reply message
    const uint8_t* descriptors = nullptr;  // packetCount x 12 bytes, the completion's
};

struct ControlTransferRequest {
    uint32_t endpoint = 0;
    uint32_t flags = 0;
    UsbSetup setup;
    const uint8_t* outData = nullptr;  // wLength bytes
    // OUT only, optional: 8 writable bytes for the setup packet directly in
    // front of outData (both inside the request message, owned by the
    // completion). A transfer that fits one URB is submitted from there in
    // place.
    uint8_t* outPacket = nullptr;
    uint8_t* inData = nullptr;
};

struct DeviceRequest {
    using Kind = std::variant<ClearHaltRequest, AbortEndpointRequest, ResetEndpointRequest,
                              ResetDeviceRequest, ResetAndRestoreRequest, BulkIntTransferRequest,
                              AllocStreamsRequest, FreeStreamsRequest, FullEndpointResetRequest,
                              IsoTransferRequest, ControlTransferRequest>;

    template <typename K>
    DeviceRequest(K&& kind, RequestCompletion& completion)
        : kind(std::forward<K>(kind)), completion(completion) {}

    DeviceOp op() const { return static_cast<DeviceOp>(kind.index()); }
    template <typename K>
    K& as() {
        return std::get<K>(kind);
    }
    template <typename K>
    const K& as() const {
        return std::get<K>(kind);
    }

    Kind kind;
    RequestCompletion& completion;
    // The connection the request was accepted for (0: the server's own),
    // set when it is handed over; its transfers are charged to it.
    uint16_t holder = 0;
};

namespace detail {
template <DeviceOp op, typename K>
constexpr bool kKindAt =
    std::is_same_v<std::variant_alternative_t<static_cast<size_t>(op), DeviceRequest::Kind>, K>;
}  // namespace detail

static_assert(std::variant_size_v<DeviceRequest::Kind> ==
                      static_cast<size_t>(DeviceOp::kControlTransfer) + 1 &&
                  detail::kKindAt<DeviceOp::kClearHalt, ClearHaltRequest> &&
                  detail::kKindAt<DeviceOp::kAbortEndpoint, AbortEndpointRequest> &&
                  detail::kKindAt<DeviceOp::kResetEndpoint, ResetEndpointRequest> &&
                  detail::kKindAt<DeviceOp::kResetDevice, ResetDeviceRequest> &&
                  detail::kKindAt<DeviceOp::kResetAndRestore, ResetAndRestoreRequest> &&
                  detail::kKindAt<DeviceOp::kBulkIntTransfer, BulkIntTransferRequest> &&
                  detail::kKindAt<DeviceOp::kAllocStreams, AllocStreamsRequest> &&
                  detail::kKindAt<DeviceOp::kFreeStreams, FreeStreamsRequest> &&
                  detail::kKindAt<DeviceOp::kFullEndpointReset, FullEndpointResetRequest> &&
                  detail::kKindAt<DeviceOp::kIsoTransfer, IsoTransferRequest> &&
                  detail::kKindAt<DeviceOp::kControlTransfer, ControlTransferRequest>,
              "DeviceOp follows the order of DeviceRequest::Kind");

}  // namespace kestrun
