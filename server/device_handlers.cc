#include "server/device_handlers.h"

#include "devices/autoprobe.h"
#include "devices/bind_reply.h"
#include "devices/device_info.h"
#include "devices/device_manager.h"
#include "devices/ignore.h"
#include "devices/message_bytes.h"
#include "devices/nicknames.h"

namespace kestrun {

void bindEntry(void* manager, uint16_t id, MessagePtr& m) {
    static_cast<DeviceManager*>(manager)->handleBindRequest(id, m->deviceAddress);
}

void unbindEntry(void* manager, uint16_t id, MessagePtr& m) {
    static_cast<DeviceManager*>(manager)->handleUnbindRequest(id, m->deviceAddress);
}

void ignoreDeviceEntry(void* manager, uint16_t id, MessagePtr& m) {
    handleIgnoreDeviceRequest(*static_cast<DeviceManager*>(manager), id,
                              reinterpret_cast<const uint8_t*>(m.get()));
}

void unignoreDeviceEntry(void* rescans, uint16_t id, MessagePtr& m) {
    handleUnignoreDeviceRequest(*static_cast<Rescans*>(rescans), id,
                                reinterpret_cast<const uint8_t*>(m.get()));
}

void registerDeviceHandlers(DispatchTable& table, Rescans& rescans, DeviceManager& manager,
                            Nicknames& nicknames) {
    table.set(MSG_LIST_DEVICES, deviceEntry<handleListDevicesRequest>);
    table.set<&Nicknames::handleChangeNicknameRequest>(MSG_CHANGE_NICKNAME, nicknames);
    table.set(MSG_GET_BOUND_TIME, deviceEntry<handleGetBoundTimeRequest>);
    table.entries[MSG_BIND] = {bindEntry, &manager, false};
    table.entries[MSG_UNBIND] = {unbindEntry, &manager, false};
    table.set(MSG_GET_IDLE_TIME, deviceEntry<handleGetIdleTimeRequest>);
    table.entries[MSG_IGNORE_DEVICE] = {ignoreDeviceEntry, &manager, false};
    table.set(MSG_GET_IGNORED_DEVICES, deviceEntry<handleGetIgnoredDevicesRequest>);
    table.entries[MSG_UNIGNORE_DEVICE] = {unignoreDeviceEntry, &rescans, false};
    table.set(MSG_AUTOPROBE_OFF, deviceEntry<handleAutoprobeOffRequest>);
    table.set(MSG_AUTOPROBE_ON, deviceEntry<handleAutoprobeOnRequest>);
}

}  // namespace kestrun
