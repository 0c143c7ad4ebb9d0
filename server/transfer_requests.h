// The message handlers of the transfer requests (13, 59, 18, 74, 36, 77, 70,
// 72) and the device-operation requests (22, 26, 28, 30, 50, 51), and the
// callbacks that fill and send their replies.
//
// Each handler runs on the requesting connection's dispatch thread. It
// prepares the complete reply first (IN data lands straight in its payload,
// OUT data is sent from the request's own), then hands a DeviceRequest to the
// device's worker; type 59 runs on a detached thread of its own instead. With
// zero copy on, bulk, interrupt and isochronous replies and OUT data live in
// buffers mapped from the device's usbfs handle where the device allows it. Requests are carried
// out only for the connection that holds the device's binding: any other, and any request for a
// device that is not managed, gets its reply type with status -19 alone, and a request whose
// lengths do not fit its payload (or whose reply would not fit a frame) gets it with -22; neither
// reaches the device, and nothing is allocated for the data a refused request asked for.
#pragma once

#include <atomic>
#include <cstdint>

#include "net/dispatch.h"
#include "net/message.h"

namespace kestrun {

class TransferEngine;

// Where replies go: sendMessage by default; tests catch them here.
using ReplySink = void (*)(uint16_t connectionId, MessagePtr reply);

// The release hook of replies built in a mapped transfer buffer: it hands
// the buffer back to the engine's, which outlive every reply (the server
// keeps the engine to the end).
class MappedReplies final : public MessageReleaser {
  public:
    explicit MappedReplies(const std::atomic<TransferEngine*>* engine) : engine_(engine) {}
    void releaseMessage(MessageHeader* message) override;

  private:
    const std::atomic<TransferEngine*>* const engine_;
};

// What the handlers work with, owned by whoever fills the table (the server,
// or a test): the engine, nullptr until it exists (requests are answered -19
// meanwhile), where replies go (nullptr: sendMessage), and the hook of the
// replies in mapped buffers.
struct TransferRequestContext {
    std::atomic<TransferEngine*> engine{nullptr};
    ReplySink replySink = nullptr;
    MappedReplies mappedReplies{&engine};
};

// Fills the table's entries; the handlers then use context, which must
// outlive every dispatch through them.
void registerTransferHandlers(DispatchTable& table, TransferRequestContext* context);

// These keep an OUT request's message (its data is sent from there)
// until the reply leaves; a refused one is left to the caller.
void handleControlTransferRequest(uint16_t connectionId, MessagePtr& message);
void handleSyncControlTransferRequest(uint16_t connectionId, MessagePtr& message);
void handleBulkIntTransferRequest(uint16_t connectionId, MessagePtr& message);
// 36 and 77: the reply (37, or 76 with the IN data packed) carries every
// packet's result; a failed transfer is answered 37 whichever was asked.
void handleIsoTransferRequest(uint16_t connectionId, MessagePtr& message);
void handlePackedIsoTransferRequest(uint16_t connectionId, MessagePtr& message);
void handleAllocStreamsRequest(uint16_t connectionId, const MessageHeader* m);
void handleFreeStreamsRequest(uint16_t connectionId, const MessageHeader* m);
void handleResetDeviceRequest(uint16_t connectionId, const MessageHeader* m);
void handleClearHaltRequest(uint16_t connectionId, const MessageHeader* m);
void handleResetEndpointRequest(uint16_t connectionId, const MessageHeader* m);
void handleAbortEndpointRequest(uint16_t connectionId, const MessageHeader* m);
void handleFullEndpointResetRequest(uint16_t connectionId, const MessageHeader* m);
void handleResetAndRestoreRequest(uint16_t connectionId, const MessageHeader* m);

}  // namespace kestrun
