// The message handlers of the device operations (22 reset, 26 clear halt, 28
// reset endpoint, 30 abort endpoint, 50 full endpoint reset, 51 reset and
// restore) and the stream requests (70 allocate, 72 free).
//
// Each runs on the requesting connection's dispatch thread and hands a
// DeviceRequest to the device's worker, which answers it with a status
// alone: its reply type with 4 bytes. They are carried out only for the
// connection that holds the device's binding, checked in the look-up that
// queues them: any other, and a device that is not managed, gets -19 (the
// full endpoint reset answers 0 whatever happens); a request whose fields do
// not fit its payload gets -22 and never reaches the device.
#pragma once

#include <cstdint>

#include "net/dispatch.h"
#include "net/message.h"
#include "server/transfer_requests.h"

namespace kestrun {

class TransferEngine;

// Built by whoever fills the table (the server, or a test), which keeps it
// past every dispatch through its entries and every reply its requests owe.
class DeviceRequests {
  public:
    // Requests go to engine (a device it does not list answers -19); replies
    // go to replySink when set, else to connections; with neither they are
    // released.
    DeviceRequests(TransferEngine& engine, ConnectionList* connections,
                   ReplySink replySink = nullptr)
        : engine_(engine), replies_{replySink, connections} {}
    DeviceRequests(const DeviceRequests&) = delete;
    DeviceRequests& operator=(const DeviceRequests&) = delete;

    // Fills the table's entries for this object.
    void registerHandlers(DispatchTable& table);

    void handleResetDeviceRequest(uint16_t connectionId, const MessageHeader* m);
    void handleClearHaltRequest(uint16_t connectionId, const MessageHeader* m);
    void handleResetEndpointRequest(uint16_t connectionId, const MessageHeader* m);
    void handleAbortEndpointRequest(uint16_t connectionId, const MessageHeader* m);
    void handleFullEndpointResetRequest(uint16_t connectionId, const MessageHeader* m);
    void handleResetAndRestoreRequest(uint16_t connectionId, const MessageHeader* m);
    void handleAllocStreamsRequest(uint16_t connectionId, const MessageHeader* m);
    void handleFreeStreamsRequest(uint16_t connectionId, const MessageHeader* m);

  private:
    class StatusReply;
    // The request's reply type with status, sent at once.
    void answer(uint16_t connectionId, const MessageHeader* m, int32_t status) const;
    void sendReply(uint16_t connectionId, MessagePtr reply) const;
    // A device operation of kind K, answered with its status (or 0:
    // alwaysZero).
    template <typename K>
    void queueOperation(uint16_t connectionId, const MessageHeader* m, K kind,
                        bool alwaysZero = false);
    template <typename K>
    void endpointOperation(uint16_t connectionId, const MessageHeader* m, bool alwaysZero = false);
    template <typename K>
    void streamsRequest(uint16_t connectionId, const MessageHeader* m, bool alloc);

    TransferEngine& engine_;
    const ReplyRoute replies_;
};

}  // namespace kestrun
