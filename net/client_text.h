// Texts that clients send for the configuration (a server name, a reverse
// client's host, a custom event). Such a text must never add a line or a
// control character to config.ini or a ${NAME} reference to a setting, nor
// (for a list entry) split into two entries.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "net/message.h"

namespace kestrun {

struct ClientText {
    std::string_view text;     // up to the first NUL, never beyond maxLength
    bool embeddedNul = false;  // a NUL followed by further text in the payload

    // No control character (below 0x20, DEL), embedded NUL or "${"; with
    // listEntry also no ",".
    bool acceptable(bool listEntry) const;
};

ClientText clientText(const MessageHeader* m, size_t maxLength);

}  // namespace kestrun
