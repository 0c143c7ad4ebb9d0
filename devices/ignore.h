// Ignoring and unignoring devices: the edits of the IgnoredDevices setting
// (entry grammar and matching as in filters.h), the removal of ignored
// devices, the rescan after an unignore and the handlers of MSG_IGNORE_DEVICE
// (61), MSG_GET_IGNORED_DEVICES (78, answered by 79) and MSG_UNIGNORE_DEVICE
// (80).
//
// Threads: the ignore runs on the DeviceManager thread (the handler waits
// for it on its connection's dispatch thread), the unignore on the dispatch
// thread; each edits the setting in one read-modify-write, so neither loses
// the other's change. The rescan runs on a counted thread of its own group,
// one at a time: those asked for meanwhile are folded into one that follows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/thread_group.h"

namespace kestrun {

class DeviceManager;

class DevicePeers;

// The entry an ignore appends: "%x/%x", or "%x/%x/%s" when the request
// carries a serial (also an empty one).
std::string ignoreEntryText(uint16_t vendorId, uint16_t productId, const char* serial);

// The list after ignoring (current: the list with references expanded, the
// platform default standing in for an absent setting; none when there is no
// value at all). None when an entry already covers the request: one without
// a serial of that vendor and product (any product for a vendor-only, "*" or
// 0 product), or one with the request's serial.
std::optional<std::string> ignoredDevicesAfterIgnore(const std::optional<std::string>& current,
                                                     uint16_t vendorId, uint16_t productId,
                                                     const char* serial);

// The list after unignoring entry text "vid/pid[/serial]": entries with the
// same vendor and product (both absent or equal as 16-bit values) and the
// same serial (neither has one, or both the same text) go, the rest stay in
// order. None when no entry goes, or there is no value at all (nothing is
// written).
std::optional<std::string> ignoredDevicesAfterUnignore(const std::optional<std::string>& current,
                                                       std::string_view request);

// A client's serial may be stored in an entry: no control character (the
// configuration store takes none), "," (it would split the list) or "${" (it
// would be expanded when read).
bool clientSerialStorable(std::string_view serial);

// On the DeviceManager thread, once OnDeviceIgnore allowed the request of
// connectionId: adds the entry and unmanages every managed device it matches.
void ignoreDevice(DeviceManager& manager, uint16_t connectionId, uint16_t vendorId,
                  uint16_t productId, const char* serial);
// The rescans: one at a time, on a counted thread of their own; one asked for
// while another runs is folded into the one pending rescan that follows it on
// the same thread (it reads what changed meanwhile). The server's enumerates
// into its admission lists; it is stopped before they go.
class Rescans {
  public:
    // rescan: one enumeration of the devices.
    explicit Rescans(std::function<void()> rescan) : rescan_(std::move(rescan)) {}
    Rescans(const Rescans&) = delete;
    Rescans& operator=(const Rescans&) = delete;

    // Enumerates once, on the rescan thread, or once more after the one
    // running. Refused (false) once stop has begun, or when no thread can be
    // had.
    bool start();
    // Drops a pending rescan and waits for the one running; idempotent.
    void stop() { group_.stop(); }
    void reopen() { group_.reopen(); }
    // The rescan threads that run now: 0 or 1.
    int running() { return group_.running(); }

  private:
    const std::function<void()> rescan_;
    ThreadGroup group_{nullptr, 1, 1};
};

// On the dispatch thread: removes matching entries, writes the setting and
// starts a rescan on rescans. Nothing at all when no entry goes.
void unignoreDevice(Rescans& rescans, std::string_view entry);

// Handlers; header is the request's 33 header bytes followed by its payload.
// The ignore is carried out on manager's DeviceManager thread.
void handleIgnoreDeviceRequest(DeviceManager& manager, uint16_t connectionId,
                               const uint8_t* header);
// The answers, the ignored list and the unignore script's refusal go
// through peers.
void handleGetIgnoredDevicesRequest(DevicePeers& peers, uint16_t connectionId);
void handleUnignoreDeviceRequest(DevicePeers& peers, Rescans& rescans, uint16_t connectionId,
                                 const uint8_t* header);

}  // namespace kestrun
