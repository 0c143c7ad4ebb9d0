// The message handlers of the transfer requests (13, 59, 18, 74, 36, 77),
// and the completions that fill and send their replies (the device
// operations and stream requests are DeviceRequests').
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

#include <cstdint>

#include "net/dispatch.h"
#include "net/message.h"

namespace kestrun {

class TransferEngine;

class ConnectionList;
class HubPorts;
class ThreadGroup;

// Where replies go when not to the connections: tests catch them here.
using ReplySink = void (*)(uint16_t connectionId, MessagePtr reply);

// Where a request class's replies go: to sink when set, else to their
// connection through connections; with neither they are released.
struct ReplyRoute {
    ReplySink sink = nullptr;
    ConnectionList* connections = nullptr;

    void send(uint16_t connectionId, MessagePtr reply) const;
    // Whether a reply to the connection would be taken now: false once it
    // is gone or closing (with neither sink nor connections: never), so that
    // nothing is built for it.
    bool reaches(uint16_t connectionId) const;
};

// The handlers, with what they work with: the engine, the pool the
// synchronous controls run in, and where replies go (replySink when set,
// else connections; with neither they are released). Built by whoever fills
// the table (the server, or a test), which keeps it and the engine past
// every dispatch through its entries and every reply its requests still
// owe. Until the engine's devices are managed (start-up), a request finds no
// device and is answered -19.
class TransferRequests {
  public:
    // A hub's port power requests are repeated on its companion through ports.
    TransferRequests(TransferEngine& engine, ConnectionList* connections,
                     ThreadGroup& controlTransfers, HubPorts& ports, ReplySink replySink = nullptr);
    TransferRequests(const TransferRequests&) = delete;
    TransferRequests& operator=(const TransferRequests&) = delete;

    // Fills the table's entries for this object.
    void registerHandlers(DispatchTable& table);

    // These keep an OUT request's message (its data is sent from there)
    // until the reply leaves; a refused one is left to the caller.
    void handleControlTransferRequest(uint16_t connectionId, MessagePtr& message);
    void handleSyncControlTransferRequest(uint16_t connectionId, MessagePtr& message);
    void handleBulkIntTransferRequest(uint16_t connectionId, MessagePtr& message);
    // 36 and 77: the reply (37, or 76 with the IN data packed) carries every
    // packet's result; a failed transfer is answered 37 whichever was asked.
    void handleIsoTransferRequest(uint16_t connectionId, MessagePtr& message);
    void handlePackedIsoTransferRequest(uint16_t connectionId, MessagePtr& message);

    // What the requests' completions use.
    TransferEngine& engine() const { return engine_; }
    HubPorts& hubPorts() const { return ports_; }
    void sendReply(uint16_t connectionId, MessagePtr reply) const;
    bool replyReaches(uint16_t connectionId) const { return replies_.reaches(connectionId); }
    MessageReleaser& mappedReplies() { return mappedReplies_; }
    // A copy of m's header and the first keptBytes of its payload, in memory
    // the kernel gives zeroed (an anonymous mapping) with room for the whole
    // payload: the rest of it costs no writes. Empty when the kernel refuses
    // the mapping.
    MessagePtr zeroedCopy(const MessageHeader* m, uint32_t keptBytes) const;

  private:
    // Replies built in a mapped transfer buffer go back to it: the engine's
    // buffers outlive every reply (the server keeps the engine to the end).
    class MappedReplies final : public MessageReleaser {
      public:
        explicit MappedReplies(const TransferRequests& owner) : owner_(owner) {}
        void releaseMessage(MessageHeader* m) override;

      private:
        const TransferRequests& owner_;
    };

    // Replies in an anonymous mapping, whose length lies in front of the
    // message block.
    class ZeroedReplies final : public MessageReleaser {
      public:
        void releaseMessage(MessageHeader* m) override;
    };

    TransferEngine& engine_;
    HubPorts& ports_;
    const ReplyRoute replies_;
    ThreadGroup& controlTransfers_;
    MappedReplies mappedReplies_{*this};
    mutable ZeroedReplies zeroedReplies_;
};

}  // namespace kestrun
