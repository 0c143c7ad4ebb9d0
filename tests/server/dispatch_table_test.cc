// The dispatch table the Server assembles, entry by entry against the
// protocol's request table: which handler each type id reaches, and which
// handlers the receive thread may run itself because they never wait.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "devices/autoprobe.h"
#include "devices/device_info.h"
#include "devices/device_manager.h"
#include "devices/device_table.h"
#include "devices/hub_ports.h"
#include "devices/ignore.h"
#include "devices/nicknames.h"
#include "devices/usbfs_ops.h"
#include "net/detached_threads.h"
#include "net/dispatch.h"
#include "net/network_requests.h"
#include "server/device_handlers.h"
#include "server/device_requests.h"
#include "server/port_requests.h"
#include "server/request_codec.h"
#include "server/server.h"
#include "server/transfer_requests.h"
#include "tests/support/one_device_directory.h"
#include "transfer/transfer_engine.h"

namespace kestrun {
namespace {

// Which object an entry runs on.
enum Owner { kNone, kNetwork, kTransfer, kDevice, kPort, kDeviceInfo, kManager, kNicknames };

// Builds the Server's table once and checks each of the 42 listed type ids for its handler, its
// never-waits flag and its object. It then checks that each owner's entries share one object and
// no two owners share one. Last, it checks that every other id up to DispatchTable::size() is an
// empty entry.
TEST(DispatchTableTest, EveryRequestTypeReachesItsHandler) {
    // One expected entry: the type id used as the table index, the handler it must hold, whose
    // object it must carry, and whether the receive thread may run it itself.
    struct Row {
        unsigned type;
        MessageHandler handler;
        Owner owner;
        bool neverWaits;
    } rows[] = {
        {0, onObject<&NetworkRequests::handleHelloRequest>, kNetwork, false},
        {2, onObject<&NetworkRequests::handleEchoRequest>, kNetwork, true},
        {9, onObject<&DeviceInfoRequests::handleListDevicesRequest>, kDeviceInfo, false},
        {10, onObject<&NetworkRequests::handleType10Request>, kNetwork, false},
        {13, onObject<&TransferRequests::handleControlTransferRequest>, kTransfer, true},
        {15, onObject<&NetworkRequests::handlePongRequest>, kNetwork, true},
        {18, onObject<&TransferRequests::handleBulkIntTransferRequest>, kTransfer, true},
        {20, onObject<&PortRequests::handlePortStatusRequest>, kPort, false},
        {22, onObject<&DeviceRequests::handleResetDeviceRequest>, kDevice, false},
        {25, bindEntry, kManager, false},
        {26, onObject<&DeviceRequests::handleClearHaltRequest>, kDevice, false},
        {28, onObject<&DeviceRequests::handleResetEndpointRequest>, kDevice, false},
        {30, onObject<&DeviceRequests::handleAbortEndpointRequest>, kDevice, false},
        {33, onObject<&NetworkRequests::handleType33Request>, kNetwork, false},
        {35, unbindEntry, kManager, false},
        {36, onObject<&TransferRequests::handleIsoTransferRequest>, kTransfer, true},
        {40, onObject<&NetworkRequests::handleRenameServerRequest>, kNetwork, false},
        {42, onObject<&Nicknames::handleChangeNicknameRequest>, kNicknames, false},
        {45, onObject<&NetworkRequests::handleForwardToClientRequest>, kNetwork, false},
        {47, onObject<&NetworkRequests::handleCustomEventRequest>, kNetwork, false},
        {48, onObject<&PortRequests::handlePortPowerRequest>, kPort, false},
        {50, onObject<&DeviceRequests::handleFullEndpointResetRequest>, kDevice, false},
        {51, onObject<&DeviceRequests::handleResetAndRestoreRequest>, kDevice, false},
        {59, onObject<&TransferRequests::handleSyncControlTransferRequest>, kTransfer, false},
        {61, ignoreDeviceEntry, kManager, false},
        {62, onObject<&NetworkRequests::handleAddReverseClientRequest>, kNetwork, false},
        {63, onObject<&NetworkRequests::handleRemoveReverseClientRequest>, kNetwork, false},
        {64, onObject<&NetworkRequests::handleGetReverseClientsRequest>, kNetwork, false},
        {66, onObject<&NetworkRequests::handleSetDevicePasswordRequest>, kNetwork, false},
        {68, onObject<&NetworkRequests::handleType68Request>, kNetwork, false},
        {70, onObject<&DeviceRequests::handleAllocStreamsRequest>, kDevice, false},
        {72, onObject<&DeviceRequests::handleFreeStreamsRequest>, kDevice, false},
        {74, onObject<&TransferRequests::handleBulkIntTransferRequest>, kTransfer, true},
        {77, onObject<&TransferRequests::handlePackedIsoTransferRequest>, kTransfer, true},
        {78, onObject<&DeviceInfoRequests::handleGetIgnoredDevicesRequest>, kDeviceInfo, false},
        {80, onObject<&DeviceInfoRequests::handleUnignoreDeviceRequest>, kDeviceInfo, false},
        {81, onObject<&DeviceInfoRequests::handleGetBoundTimeRequest>, kDeviceInfo, false},
        {83, onObject<&PortRequests::handleClaimPortRequest>, kPort, false},
        {84, onObject<&PortRequests::handleReleasePortRequest>, kPort, false},
        {85, onObject<&DeviceInfoRequests::handleGetIdleTimeRequest>, kDeviceInfo, false},
        {87, onObject<&DeviceInfoRequests::handleAutoprobeOffRequest>, kDeviceInfo, false},
        {88, onObject<&DeviceInfoRequests::handleAutoprobeOnRequest>, kDeviceInfo, false},
    };
    // Pins the row count, so a row dropped or added by mistake fails here instead of quietly
    // narrowing what the loop checks.
    ASSERT_EQ(std::size(rows), 42u);

    Server server;
    // The table must be filled before it is read; dispatchTable() only hands out a const reference
    // to what this call built.
    server.fillMessageHandlerTable();
    const DispatchTable& table = server.dispatchTable();
    // Collects every id the loop checks, so the final sweep can skip exactly those ids and test
    // all the rest.
    std::set<unsigned> listed;
    // The object each owner's entries run on: one per owner, none for free
    // functions.
    std::map<Owner, void*> objects;
    for (const Row& r : rows) {
        // Tags any failure below with the type id, since every expectation in the loop is indexed
        // by it.
        SCOPED_TRACE(r.type);
        listed.insert(r.type);
        EXPECT_EQ(table[r.type].handler, r.handler);
        EXPECT_EQ(table[r.type].neverWaits, r.neverWaits);
        void* object = table[r.type].object;
        // kNone stands for a free-function entry, which must carry no object. No row uses it now,
        // but the branch keeps such a row checkable.
        if (r.owner == kNone) {
            EXPECT_EQ(object, nullptr);
            continue;
        }
        EXPECT_NE(object, nullptr);
        // emplace stores the first object seen for an owner; on later rows it leaves the stored
        // one and returns it. Comparing at->second with this row's object therefore catches an
        // owner split across two objects. For example, rows 13, 18 and 36 are all kTransfer, so
        // they must carry one pointer.
        auto [at, added] = objects.emplace(r.owner, object);
        EXPECT_EQ(at->second, object) << "one owner, two objects";
    }
    // Each owner its own object.
    ASSERT_EQ(objects.size(), 7u);
    // With seven owners mapped, a set of their objects that is also seven long proves that no two
    // owners run on the same object.
    std::set<void*> distinct;
    for (const auto& [owner, object] : objects) distinct.insert(object);
    EXPECT_EQ(distinct.size(), objects.size());
    // Every other type, the server's own replies and notices included, is
    // dropped unanswered.
    for (unsigned type = 0; type < DispatchTable::size(); ++type) {
        // Ids such as 14 or 19, absent from the rows, land here.
        if (listed.count(type) != 0) continue;
        SCOPED_TRACE(type);
        // An entry converts to false when it holds no handler. The next two checks make sure an
        // empty entry also has no object and no never-waits flag left behind.
        EXPECT_FALSE(table[type]);
        EXPECT_EQ(table[type].object, nullptr);
        EXPECT_FALSE(table[type].neverWaits);
    }
}

// A refused or answered transfer or device operation carries its own reply
// type: every type the two handler objects take has one, and no other type
// has any.
TEST(DispatchTableTest, TransferAndDeviceRequestsHaveTheirReplyTypes) {
    // Maps each request type to its reply type. Replies can be shared: 18 and 74 both answer with
    // 19, and 22 and 51 both with 23. A reply can also sit below its request, as 50 maps to 32 and
    // 77 to 76.
    const std::map<unsigned, unsigned> replies = {
        {13, 14}, {18, 19}, {22, 23}, {26, 27}, {28, 29}, {30, 31}, {36, 37},
        {50, 32}, {51, 23}, {59, 60}, {70, 71}, {72, 73}, {74, 19}, {77, 76},
    };
    testing::OneDeviceDirectory none;
    // The engine and the two handler objects exist here only so they can register; this test
    // dispatches no request.
    TransferEngine engine(&none, nullptr, TransferSettings{});
    DetachedThreads detached;
    DeviceTable devices;
    HubPorts ports(devices, kernelUsbfsOps());
    TransferRequests transfers(engine, nullptr, detached.controlTransfers(), ports);
    DeviceRequests operations(engine, nullptr);
    // Value-initialized, so every entry starts empty. Only the two registerHandlers calls fill it,
    // which lets the loop tell their entries from all others.
    DispatchTable table{};
    transfers.registerHandlers(table);
    operations.registerHandlers(table);
    // For each id, an entry exists exactly when the map lists it, and replyTypeFor gives the
    // mapped reply or 0 otherwise. For example, 13 gives 14, while 2 has no entry here and gives
    // 0.
    for (unsigned type = 0; type < DispatchTable::size(); ++type) {
        SCOPED_TRACE(type);
        auto reply = replies.find(type);
        EXPECT_EQ(static_cast<bool>(table[type]), reply != replies.end());
        EXPECT_EQ(replyTypeFor(static_cast<uint8_t>(type)),
                  reply != replies.end() ? reply->second : 0u);
    }
}

}  // namespace
}  // namespace kestrun
