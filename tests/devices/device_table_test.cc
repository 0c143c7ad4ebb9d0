/*
 * Checks three things on small tables of records built by record(): what DeviceTable::summary
 * copies, how heldBy reads the holder from a record's transfer state, and that remove keeps the
 * other records in order. It also checks the BindingTable lookups by device address, binding id
 * and connection. Each test builds its own table, so nothing carries over between tests.
 */
#include "devices/device_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "devices/bindings.h"
#include "transfer/device_transfer_state.h"

namespace kestrun {
namespace {

// The product id copies the address, so records can be told apart. descriptors[4] = kHubClass
// makes every record a hub.
std::unique_ptr<DeviceRecord> record(uint32_t address) {
    auto d = std::make_unique<DeviceRecord>();
    d->deviceAddress = address;
    d->idVendor = 0x046d;
    d->idProduct = static_cast<uint16_t>(address);
    d->state = DEVICE_BOUND;
    d->port = 3;
    d->descriptors[0] = 18;
    d->descriptors[4] = kHubClass;
    strcpy(d->serial, "S1");
    d->sysfsPath = "/sys/devices/x/1-3";
    return d;
}

TEST(DeviceTableTest, SummaryCopiesTheRecordOrZeroesAtTheAddressAsked) {
    DeviceTable table;
    table.add(record(7));
    DeviceSummary s = table.summary(7);
    EXPECT_TRUE(s.listed);
    EXPECT_EQ(s.deviceAddress, 7u);
    EXPECT_EQ(s.productId, 7);
    EXPECT_EQ(s.state, DEVICE_BOUND);
    EXPECT_EQ(s.port, 3);
    EXPECT_STREQ(s.serial, "S1");
    EXPECT_EQ(s.sysfsPath, "/sys/devices/x/1-3");
    EXPECT_TRUE(s.hub);
    EXPECT_EQ(s.descriptors[0], 18);

    // Not listed: what the messages about a gone device are built from.
    DeviceSummary none = table.summary(9);
    EXPECT_FALSE(none.listed);
    EXPECT_EQ(none.deviceAddress, 9u);
    EXPECT_EQ(none.state, 0);
    EXPECT_FALSE(none.hub);
    EXPECT_EQ(none.sysfsPath, "");
    for (size_t i = 0; i < kDescriptorsSize; ++i) ASSERT_EQ(none.descriptors[i], 0) << i;
}

TEST(DeviceTableTest, HeldByFollowsTheTransferStatesHolder) {
    DeviceTable table;
    // heldBy is false for a record without transfer state, whatever the connection.
    table.add(record(7));  // without transfer state
    DeviceRecord* listed = table.add(record(8));
    listed->transfer = std::make_unique<DeviceTransferState>(8, nullptr, listed->sysfsPath);
    listed->transfer->holderConnectionId.store(5);
    EXPECT_TRUE(table.heldBy(8, 5));
    EXPECT_FALSE(table.heldBy(8, 6));
    EXPECT_FALSE(table.heldBy(7, 0));
    EXPECT_FALSE(table.heldBy(7, 5));
    EXPECT_FALSE(table.heldBy(9, 5));
    listed->transfer->holderConnectionId.store(0);
    EXPECT_FALSE(table.heldBy(8, 0));  // connection 0 holds nothing
}

TEST(DeviceTableTest, RemoveKeepsTheOrderOfTheOthers) {
    DeviceTable table;
    for (uint32_t a : {3u, 1u, 2u}) table.add(record(a));
    DeviceRecord* one = nullptr;
    // Keeps the listed pointer to check that remove hands back that same record and that
    // withListed rejects it afterwards.
    table.withRecord(1, [&](DeviceRecord& d) { one = &d; });
    std::unique_ptr<DeviceRecord> taken = table.remove(1);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken.get(), one);
    EXPECT_EQ(table.remove(1), nullptr);
    EXPECT_FALSE(table.withListed(one, [](const DeviceRecord&) {}));
    // Removing 1 from 3, 1, 2 leaves 3, 2: insertion order kept.
    EXPECT_EQ(table.addresses(), (std::vector<uint32_t>{3, 2}));
    EXPECT_EQ(table.count(), 2u);
}

TEST(BindingTableTest, LooksUpByDeviceIdAndConnection) {
    BindingTable bindings;
    bindings.add({.bindingId = 10, .connectionId = 1, .deviceAddress = 7});
    bindings.add({.bindingId = 11, .connectionId = 2, .deviceAddress = 8});
    bindings.add({.bindingId = 12, .connectionId = 1, .deviceAddress = 9});
    ASSERT_TRUE(bindings.ofDevice(8));
    EXPECT_EQ(bindings.ofDevice(8)->bindingId, 11);
    EXPECT_FALSE(bindings.ofDevice(6));
    EXPECT_EQ(bindings.byId(12)->deviceAddress, 9u);
    // Ids of a connection come back in the order they were added.
    EXPECT_EQ(bindings.idsOfConnection(1), (std::vector<uint16_t>{10, 12}));
    EXPECT_EQ(bindings.countOfConnection(1), 2);
    bindings.remove(10);
    EXPECT_FALSE(bindings.idInUse(10));
    EXPECT_TRUE(bindings.idInUse(12));
    EXPECT_EQ(bindings.count(), 2u);
}

}  // namespace
}  // namespace kestrun
