// Nicknames that clients give devices: by serial, by vendor and product
// (optionally at one address), or by address alone. Kept in a list, saved
// in the DeviceNicknames setting and loaded from it at start-up.
//
// Lock order: the nickname-change lock before the list's lock. Changes run on
// their own detached threads, one at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/queue.h"

namespace kestrun {

struct NicknameEntry {
    uint32_t vendorId = 0;  // 0: serial entry; 0xffff with productId 0xffff: address only
    uint32_t productId = 0;
    uint32_t address = 0;  // vendor/product: 0 for any address
    char serial[128] = {};
    char nickname[64] = {};

    bool isSerialEntry() const { return vendorId == 0; }
    bool isAddressOnly() const { return vendorId == 0xffff && productId == 0xffff; }
};

Queue<NicknameEntry>& nicknameList();

void loadDeviceNicknames();
void saveDeviceNicknames();

// Copies the first matching entry's nickname into dest (64 bytes); dest is
// left untouched when none matches. True when one matched.
bool lookupNickname(uint32_t deviceAddress, uint16_t productId, uint16_t vendorId,
                    const char* serial, char* dest);

// MSG_CHANGE_NICKNAME, payload as received (length from the header).
struct NicknameRequest {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint32_t address = 0;
    std::string nickname;  // at most 63 characters
    std::string serial;    // empty unless the payload holds all 200 bytes
    size_t payloadLength = 0;
};
// False for a payload too short to hold the nickname.
bool parseNicknameRequest(const uint8_t* payload, size_t length, NicknameRequest* out);

// Text the DeviceNicknames format cannot hold unchanged (it has no escaping),
// or that would put a control character into config.ini.
bool nicknameTextStorable(std::string_view text);

// Handler of type 42: copies the request and runs the change in the
// nickname pool (one at a time; a flood beyond its queue is refused). message: header and payload,
// size bytes in all.
void handleChangeNicknameRequest(uint16_t connectionId, const uint8_t* message, size_t size);
// The body of one change; runs the onChangeNickname hook and applies it.
void changeNickname(uint16_t connectionId, const NicknameRequest& request);
// Waits until no change waits or runs (tests).
void waitForNicknameChanges();
// Shutdown: waits up to timeout for the changes, then drops those that wait
// and ends the hook scripts of those that run.
void stopNicknameChanges(std::chrono::milliseconds timeout);
// Takes changes again after stopNicknameChanges (a server run again).
void reopenNicknameChanges();

}  // namespace kestrun
