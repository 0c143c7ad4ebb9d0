// Per-device hooks: administrator commands named by configuration keys built
// from an event and the device's ids, plus a few built-in commands for devices
// that need them. A hook on an operation takes the operation's place unless
// its command holds "#continue"; on other events it is a notification.
//
// Hooks run on the caller's thread, which waits for them; no lock is held
// while a command runs. Only "power_cycle_port" goes on by itself: its
// pause would hold up the caller (the DeviceManager thread at an unbind), so
// the cycle runs on a port thread and the hook answers at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/text.h"

namespace kestrun {

class DevicePeers;

// Results of runDeviceHook / executeHookCommand.
constexpr int kHookNone = 0;      // no hook for this event and device
constexpr int kHookHandled = 1;   // ran; the operation is not carried out
constexpr int kHookFailed = 2;    // could not run, or the remap failed
constexpr int kHookContinue = 3;  // ran with "#continue": the operation runs too

// A caller's further token; a pair with a null token or value is skipped and
// its token stays in the command.
struct HookPair {
    const char* token;
    const char* value;
};

struct ResolvedHook {
    std::string command;
    std::string key;  // the key that named it (E.V.P for a built-in command)
};

// Key order E.V.P, built-in table, E.V, E. A key with an empty value is a
// hook all the same: the empty command, which replaces the operation.
// nullopt: no hook.
std::optional<ResolvedHook> resolveDeviceHook(const char* event, uint16_t vendorId,
                                              uint16_t productId, const char* productText);

// peers: the set-configuration a configuration remap calls.
int runDeviceHook(DevicePeers& peers, const char* event, uint16_t vendorId, uint16_t productId,
                  const char* productText, const char* sysfsPath, uint32_t deviceAddress,
                  const uint8_t* descriptors, std::span<const HookPair> pairs, int* exitStatus);

int executeHookCommand(DevicePeers& peers, const std::string& command, const std::string& keyText,
                       const char* sysfsPath, uint32_t deviceAddress, uint16_t vendorId,
                       uint16_t productId, const uint8_t* descriptors,
                       std::span<const HookPair> pairs, int* exitStatus);

// Runs the command through the shell and waits. Returns the wait status, or
// -errno when the shell cannot be started.
int runShellCommand(const ShellCommand& command);

}  // namespace kestrun
