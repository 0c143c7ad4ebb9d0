#include "server/device_handlers.h"

#include "devices/autoprobe.h"
#include "devices/bind_reply.h"
#include "devices/device_info.h"
#include "devices/device_manager.h"
#include "devices/ignore.h"
#include "devices/message_bytes.h"
#include "devices/nicknames.h"

namespace kestrun {

void bindEntry(uint16_t connectionId, uint32_t deviceAddress) {
    if (DeviceManager* manager = entryDeviceManager()) {
        manager->handleBindRequest(connectionId, deviceAddress);
    }
}

void unbindEntry(uint16_t connectionId, uint32_t deviceAddress) {
    if (DeviceManager* manager = entryDeviceManager()) {
        manager->handleUnbindRequest(connectionId, deviceAddress);
    }
}

void unignoreDeviceEntry(void* rescans, uint16_t id, MessagePtr& m) {
    handleUnignoreDeviceRequest(*static_cast<Rescans*>(rescans), id,
                                reinterpret_cast<const uint8_t*>(m.get()));
}

void registerDeviceHandlers(DispatchTable& table, Rescans& rescans) {
    table.set(MSG_LIST_DEVICES, deviceEntry<handleListDevicesRequest>);
    table.set(MSG_CHANGE_NICKNAME, deviceEntry<handleChangeNicknameRequest>);
    table.set(MSG_GET_BOUND_TIME, deviceEntry<handleGetBoundTimeRequest>);
    table.set(MSG_BIND, deviceEntry<bindEntry>);
    table.set(MSG_UNBIND, deviceEntry<unbindEntry>);
    table.set(MSG_GET_IDLE_TIME, deviceEntry<handleGetIdleTimeRequest>);
    table.set(MSG_IGNORE_DEVICE, deviceEntry<handleIgnoreDeviceRequest>);
    table.set(MSG_GET_IGNORED_DEVICES, deviceEntry<handleGetIgnoredDevicesRequest>);
    table.entries[MSG_UNIGNORE_DEVICE] = {unignoreDeviceEntry, &rescans, false};
    table.set(MSG_AUTOPROBE_OFF, deviceEntry<handleAutoprobeOffRequest>);
    table.set(MSG_AUTOPROBE_ON, deviceEntry<handleAutoprobeOnRequest>);
}

}  // namespace kestrun
