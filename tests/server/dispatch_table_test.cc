// The dispatch table the Server assembles, entry by entry against the
// protocol's request table: which handler each type id reaches, and which
// handlers the receive thread may run itself because they never wait.
#include <gtest/gtest.h>

#include <set>

#include "devices/autoprobe.h"
#include "devices/device_info.h"
#include "devices/device_manager.h"
#include "devices/hub_ports.h"
#include "devices/ignore.h"
#include "devices/nicknames.h"
#include "net/dispatch.h"
#include "server/device_handlers.h"
#include "server/port_requests.h"
#include "server/server.h"
#include "server/transfer_requests.h"

namespace kestrun {
namespace {

TEST(DispatchTableTest, EveryRequestTypeReachesItsHandler) {
    struct Row {
        unsigned type;
        MessageHandler handler;
        bool neverWaits;
    } rows[] = {
        {0, borrowing<handleHelloRequest>, false},
        {2, borrowing<handleEchoRequest>, true},
        {9, deviceEntry<handleListDevicesRequest>, false},
        {10, borrowing<handleType10Request>, false},
        {13, handleControlTransferRequest, true},
        {15, borrowing<handlePongRequest>, true},
        {18, handleBulkIntTransferRequest, true},
        {20, borrowing<handlePortStatusRequest>, false},
        {22, borrowing<handleResetDeviceRequest>, false},
        {25, deviceEntry<bindEntry>, false},
        {26, borrowing<handleClearHaltRequest>, false},
        {28, borrowing<handleResetEndpointRequest>, false},
        {30, borrowing<handleAbortEndpointRequest>, false},
        {33, borrowing<handleType33Request>, false},
        {35, deviceEntry<unbindEntry>, false},
        {36, handleIsoTransferRequest, true},
        {40, borrowing<handleRenameServerRequest>, false},
        {42, deviceEntry<handleChangeNicknameRequest>, false},
        {45, borrowing<handleForwardToClientRequest>, false},
        {47, borrowing<handleCustomEventRequest>, false},
        {48, borrowing<handlePortPowerRequest>, false},
        {50, borrowing<handleFullEndpointResetRequest>, false},
        {51, borrowing<handleResetAndRestoreRequest>, false},
        {59, handleSyncControlTransferRequest, false},
        {61, deviceEntry<handleIgnoreDeviceRequest>, false},
        {62, borrowing<handleAddReverseClientRequest>, false},
        {63, borrowing<handleRemoveReverseClientRequest>, false},
        {64, borrowing<handleGetReverseClientsRequest>, false},
        {66, borrowing<handleSetDevicePasswordRequest>, false},
        {68, borrowing<handleType68Request>, false},
        {70, borrowing<handleAllocStreamsRequest>, false},
        {72, borrowing<handleFreeStreamsRequest>, false},
        {74, handleBulkIntTransferRequest, true},
        {77, handlePackedIsoTransferRequest, true},
        {78, deviceEntry<handleGetIgnoredDevicesRequest>, false},
        {80, deviceEntry<handleUnignoreDeviceRequest>, false},
        {81, deviceEntry<handleGetBoundTimeRequest>, false},
        {83, deviceEntry<handleClaimPortRequest>, false},
        {84, deviceEntry<handleReleasePortRequest>, false},
        {85, deviceEntry<handleGetIdleTimeRequest>, false},
        {87, deviceEntry<handleAutoprobeOffRequest>, false},
        {88, deviceEntry<handleAutoprobeOnRequest>, false},
    };
    ASSERT_EQ(std::size(rows), 42u);

    Server server;
    server.fillMessageHandlerTable();
    const DispatchTable& table = dispatchTable();
    std::set<unsigned> listed;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.type);
        listed.insert(r.type);
        EXPECT_EQ(table[r.type], r.handler);
        EXPECT_EQ(table.neverWaits[r.type], r.neverWaits);
    }
    // Every other type, the server's own replies and notices included, is
    // dropped unanswered.
    for (unsigned type = 0; type < DispatchTable::size(); ++type) {
        if (listed.count(type) != 0) continue;
        SCOPED_TRACE(type);
        EXPECT_EQ(table[type], nullptr);
        EXPECT_FALSE(table.neverWaits[type]);
    }
}

}  // namespace
}  // namespace kestrun
