/*
 * Connects the device manager to the dispatch table. Bind, unbind and ignore go in as raw entries
 * whose context pointer is the manager itself, cast back inside each entry. The device list
 * requests go in as member handlers on a DeviceInfoRequests object, which reads the manager's
 * table and peers and calls the free handlers of the same names. The nickname change is handled by
 * Nicknames directly.
 */
#include "server/device_handlers.h"

#include "devices/autoprobe.h"
#include "devices/bind_reply.h"
#include "devices/device_info.h"
#include "devices/device_manager.h"
#include "devices/ignore.h"
#include "devices/message_bytes.h"
#include "devices/nicknames.h"

namespace kestrun {

// manager must be the DeviceManager the entry was registered with. The device address is taken
// from the message's header.
void bindEntry(void* manager, uint16_t id, MessagePtr& m) {
    static_cast<DeviceManager*>(manager)->handleBindRequest(id, m->deviceAddress.get());
}

void unbindEntry(void* manager, uint16_t id, MessagePtr& m) {
    static_cast<DeviceManager*>(manager)->handleUnbindRequest(id, m->deviceAddress.get());
}

// The ignore handler parses the whole message itself, so it receives the raw bytes from the header
// on.
void ignoreDeviceEntry(void* manager, uint16_t id, MessagePtr& m) {
    handleIgnoreDeviceRequest(*static_cast<DeviceManager*>(manager), id,
                              reinterpret_cast<const uint8_t*>(m.get()));
}

namespace {

const uint8_t* bytesOf(const MessageHeader* m) {
    return reinterpret_cast<const uint8_t*>(m);
}

}  // namespace

// The message bytes, header included, go to the free function. The kestrun qualification is needed
// because this member has the same name and would otherwise hide the free function.
void DeviceInfoRequests::handleListDevicesRequest(uint16_t connectionId, const MessageHeader* m) {
    kestrun::handleListDevicesRequest(manager_.table(), manager_.peers(), connectionId, bytesOf(m));
}

void DeviceInfoRequests::handleGetIgnoredDevicesRequest(uint16_t connectionId,
                                                        const MessageHeader*) {
    kestrun::handleGetIgnoredDevicesRequest(manager_.peers(), connectionId);
}

void DeviceInfoRequests::handleUnignoreDeviceRequest(uint16_t connectionId,
                                                     const MessageHeader* m) {
    kestrun::handleUnignoreDeviceRequest(manager_.peers(), rescans_, connectionId, bytesOf(m));
}

void DeviceInfoRequests::handleGetBoundTimeRequest(uint16_t connectionId, const MessageHeader* m) {
    kestrun::handleGetBoundTimeRequest(manager_.peers(), connectionId, bytesOf(m));
}

void DeviceInfoRequests::handleGetIdleTimeRequest(uint16_t connectionId, const MessageHeader* m) {
    kestrun::handleGetIdleTimeRequest(manager_.table(), manager_.peers(), connectionId, bytesOf(m));
}

// The autoprobe toggles need neither the connection nor the message, so both are ignored.
void DeviceInfoRequests::handleAutoprobeOffRequest(uint16_t, const MessageHeader*) {
    kestrun::handleAutoprobeOffRequest();
}

void DeviceInfoRequests::handleAutoprobeOnRequest(uint16_t, const MessageHeader*) {
    kestrun::handleAutoprobeOnRequest();
}

void registerDeviceHandlers(DispatchTable& table, DeviceManager& manager,
                            DeviceInfoRequests& requests, Nicknames& nicknames) {
    using R = DeviceInfoRequests;
    table.set<&R::handleListDevicesRequest>(MSG_LIST_DEVICES, requests);
    table.set<&Nicknames::handleChangeNicknameRequest>(MSG_CHANGE_NICKNAME, nicknames);
    table.set<&R::handleGetBoundTimeRequest>(MSG_GET_BOUND_TIME, requests);
    // These entries are assigned into the table's array directly instead of through set, with the
    // manager as their context pointer, because their handlers are free functions that take the
    // whole MessagePtr.
    table.entries[MSG_BIND] = {bindEntry, &manager, false};
    table.entries[MSG_UNBIND] = {unbindEntry, &manager, false};
    table.set<&R::handleGetIdleTimeRequest>(MSG_GET_IDLE_TIME, requests);
    table.entries[MSG_IGNORE_DEVICE] = {ignoreDeviceEntry, &manager, false};
    table.set<&R::handleGetIgnoredDevicesRequest>(MSG_GET_IGNORED_DEVICES, requests);
    table.set<&R::handleUnignoreDeviceRequest>(MSG_UNIGNORE_DEVICE, requests);
    table.set<&R::handleAutoprobeOffRequest>(MSG_AUTOPROBE_OFF, requests);
    table.set<&R::handleAutoprobeOnRequest>(MSG_AUTOPROBE_ON, requests);
}

}  // namespace kestrun
