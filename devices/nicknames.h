// Nicknames that clients give devices: by serial, by vendor and product
// (optionally at one address), or by address alone. Kept in a list, saved
// in the DeviceNicknames setting and loaded from it at start-up.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/mutex.h"
#include "core/queue.h"
#include "core/thread_group.h"
#include "net/message_types.h"

namespace kestrun {

class DevicePeers;
class DeviceTable;

struct NicknameEntry {
    uint32_t vendorId = 0;  // 0: serial entry; 0xffff with productId 0xffff: address only
    uint32_t productId = 0;
    uint32_t address = 0;  // vendor/product: 0 for any address
    char serial[128] = {};
    char nickname[64] = {};

    bool isSerialEntry() const { return vendorId == 0; }
    bool isAddressOnly() const { return vendorId == 0xffff && productId == 0xffff; }
};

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

// The nickname list with the changes clients ask for. Constructed without
// threads: a change's thread starts with the first request and belongs to
// the object's pool. Lookups may come from any thread; changes run on the
// pool one at a time. The destructor waits for the change that runs.
class Nicknames {
  public:
    // table names the managed devices a change announces; peers gives the
    // requester's identity and carries the refusals and announcements. Both
    // outlive the object.
    Nicknames(DeviceTable& table, DevicePeers& peers) : table_(table), peers_(peers) {}
    ~Nicknames();
    Nicknames(const Nicknames&) = delete;
    Nicknames& operator=(const Nicknames&) = delete;

    // Creates the list from DeviceNicknames (start-up); a corrupt setting is
    // logged, and the list and the setting are emptied.
    void loadDeviceNicknames();
    void saveDeviceNicknames();
    // Empties the list (shutdown).
    void freeNicknameList();
    size_t count();

    // Copies the first matching entry's nickname into dest (64 bytes); dest
    // is left untouched when none matches. True when one matched.
    bool lookupNickname(uint32_t deviceAddress, uint16_t productId, uint16_t vendorId,
                        const char* serial, char* dest);

    // Handler of type 42: copies the request and runs the change in the
    // pool (one at a time; a flood beyond its queue is refused).
    void handleChangeNicknameRequest(uint16_t connectionId, const MessageHeader* m);
    // The body of one change; runs the onChangeNickname hook and applies it.
    void changeNickname(uint16_t connectionId, const NicknameRequest& request) EXCLUDES(changeMu_);
    // Waits until no change waits or runs (tests).
    void waitForNicknameChanges();
    // Shutdown: waits up to timeout for the changes, then drops those that
    // wait and ends the hook scripts of those that run.
    void stopNicknameChanges(std::chrono::milliseconds timeout);

  private:
    void corrupt(const char* reason);

    DeviceTable& table_;
    DevicePeers& peers_;
    // One change at a time from the count check to the save, so that two
    // changes cannot both pass the bound or save each other's half.
    Mutex changeMu_ ACQUIRED_BEFORE(*list_.mutex());
    Queue<NicknameEntry> list_;
    // Changes take the change lock one at a time: one worker is enough, and
    // a flood of them waits in a bounded queue instead of in threads. Last,
    // so that it is stopped before what its work uses goes.
    ThreadGroup pool_{"a nickname change", 1, 256};
};

}  // namespace kestrun
