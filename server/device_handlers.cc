#include "server/device_handlers.h"

#include "devices/autoprobe.h"
#include "devices/bind_reply.h"
#include "devices/device_info.h"
#include "devices/device_manager.h"
#include "devices/ignore.h"
#include "devices/message_bytes.h"
#include "devices/nicknames.h"

namespace kestrun {

namespace {

const uint8_t* headerBytes(const MessageHeader* m) {
    return reinterpret_cast<const uint8_t*>(m);
}

}  // namespace

void registerDeviceHandlers(DispatchTable& table) {
    table[MSG_LIST_DEVICES] = [](uint16_t id, MessagePtr& m) {
        handleListDevicesRequest(id, headerBytes(m.get()));
    };
    table[MSG_CHANGE_NICKNAME] = [](uint16_t id, MessagePtr& m) {
        handleChangeNicknameRequest(id, headerBytes(m.get()), messageSize(m.get()));
    };
    table[MSG_GET_BOUND_TIME] = [](uint16_t id, MessagePtr& m) {
        handleGetBoundTimeRequest(id, headerBytes(m.get()));
    };
    table[MSG_BIND] = [](uint16_t id, MessagePtr& m) { handleBindRequest(id, m->deviceAddress); };
    table[MSG_UNBIND] = [](uint16_t id, MessagePtr& m) {
        handleUnbindRequest(id, m->deviceAddress);
    };
    table[MSG_GET_IDLE_TIME] = [](uint16_t id, MessagePtr& m) {
        handleGetIdleTimeRequest(id, headerBytes(m.get()));
    };
    table[MSG_IGNORE_DEVICE] = [](uint16_t id, MessagePtr& m) {
        handleIgnoreDeviceRequest(id, headerBytes(m.get()));
    };
    table[MSG_GET_IGNORED_DEVICES] = [](uint16_t id, MessagePtr&) {
        handleGetIgnoredDevicesRequest(id);
    };
    table[MSG_UNIGNORE_DEVICE] = [](uint16_t id, MessagePtr& m) {
        handleUnignoreDeviceRequest(id, headerBytes(m.get()));
    };
    table[MSG_AUTOPROBE_OFF] = [](uint16_t, MessagePtr&) { handleAutoprobeOffRequest(); };
    table[MSG_AUTOPROBE_ON] = [](uint16_t, MessagePtr&) { handleAutoprobeOnRequest(); };
}

}  // namespace kestrun
