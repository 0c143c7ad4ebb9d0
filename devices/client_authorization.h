// ClientAuthorization: the administrator's script that allows or refuses a
// bind, with the device password the client stored for it.
//
// The password never appears on the script's command line (anyone can read
// /proc/*/cmdline): "$PASSWORD$" becomes a reference to the variable
// KESTRUND_PASSWORD, which only the script's environment carries. The script
// still receives it as one word, whatever quoting the token stands in.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/text.h"

namespace kestrun {

// A stored device password: its first 32 characters are the password, the
// characters from the 33rd on (at most 63) the holder's client id.
struct DevicePasswordParts {
    std::string password;
    std::string clientId;  // empty: the connection's own client id
};
DevicePasswordParts splitDevicePassword(const char* text, size_t size);

// The command from the administrator's text, "$PASSWORD$" standing for
// password; words must not hold that token.
ShellCommand buildAuthorizationCommand(std::string_view text, std::span<const ShellWord> words,
                                       std::string_view password);

// The bind's step after the script: kAuthorizationGoOn (capture), or the
// bind result (BIND_ERROR, BIND_UNAUTHORIZED, BIND_PASSWORD_REQUIRED,
// BIND_UNKNOWN). runResult: runShellCommand's result.
// Logs as the outcome asks.
constexpr int kAuthorizationGoOn = 1;
int authorizationOutcome(int runResult, int waitStatus);

}  // namespace kestrun
