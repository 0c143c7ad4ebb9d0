// The statuses the server itself puts in replies, where no system call gave
// one. Each is a wire value: clients compare against these exact numbers.
#pragma once

#include <cerrno>
#include <cstdint>

namespace kestrun {

// The device is not managed, its usbfs handle is closed, or it went away.
constexpr int32_t kStatusNoDevice = -ENODEV;
static_assert(kStatusNoDevice == -19, "clients read the Linux value");

// An operation (its system call, control transfer or hook) failed; the
// errno is not passed on.
constexpr int32_t kStatusFailed = -1;

}  // namespace kestrun
