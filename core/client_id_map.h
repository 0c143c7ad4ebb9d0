// ClientIdMap: pairs of client ids from the setting of that name; the hello
// handler maps a client id that equals `from` (ASCII case ignored, first entry
// counts) to `to`. Built by main during start-up, read-only afterwards.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/queue.h"

namespace kestrun {

struct ClientIdMapEntry {
    std::string from;  // at most 63 characters
    std::string to;    // at most 63 characters
};

Queue<ClientIdMapEntry>& clientIdMap();

// Appends the pairs of raw ("a,b,c,d": a->b, c->d) to list. A pair without its
// second token, or with a token over 63 characters, logs "Invalid format for
// ClientIdMap" and ends the parse; the pairs before it stay.
void parseClientIdMap(const char* raw, Queue<ClientIdMapEntry>* list);

// The `to` of the first entry whose `from` equals clientId, if any.
std::optional<std::string> mapClientId(std::string_view clientId);

void freeClientIdMap();

}  // namespace kestrun
