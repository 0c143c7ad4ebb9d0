/*
 * Splits a comma-separated setting into from/to pairs and appends them to one process-wide queue.
 * It looks up a client id in that queue with ASCII case ignored and frees the entries on request.
 * Parsing splits the whole string into tokens first and pairs them afterwards, so a bad pair stops
 * only the pairs that come after it.
 */
#include "core/client_id_map.h"

#include <strings.h>

#include <vector>

#include "core/log.h"

namespace kestrun {

namespace {
constexpr size_t kMaxClientIdLength = 63;
}  // namespace

Queue<ClientIdMapEntry>& clientIdMap() {
    static Queue<ClientIdMapEntry> list;
    return list;
}

// Empty tokens are dropped before pairing, so "a,,b,c" yields the tokens a, b and c. The pair a->b
// is pushed, then c has no partner, which logs the error and leaves a->b in the list.
void parseClientIdMap(const char* raw, Queue<ClientIdMapEntry>* list) {
    if (raw == nullptr) return;
    std::vector<std::string> tokens;
    std::string_view text(raw);
    while (!text.empty()) {
        size_t comma = text.find(',');
        std::string_view token = text.substr(0, comma);
        if (!token.empty()) tokens.emplace_back(token);  // empty tokens are skipped
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    for (size_t i = 0; i < tokens.size(); i += 2) {
        if (i + 1 >= tokens.size() || tokens[i].size() > kMaxClientIdLength ||
            tokens[i + 1].size() > kMaxClientIdLength) {
            logError("Invalid format for %s", "ClientIdMap");
            return;
        }
        list->queuePush(new ClientIdMapEntry{tokens[i], tokens[i + 1]});
    }
}

std::optional<std::string> mapClientId(std::string_view clientId) {
    std::optional<std::string> mapped;
    clientIdMap().queueApplyFirst(
        [clientId](ClientIdMapEntry* e) {
            // The length test comes first, so strncasecmp compares the whole id and a prefix does
            // not match: "ab" never matches "abc".
            return e->from.size() == clientId.size() &&
                   strncasecmp(e->from.data(), clientId.data(), clientId.size()) == 0;
        },
        [&mapped](ClientIdMapEntry* e) { mapped = e->to; });
    return mapped;
}

void freeClientIdMap() {
    clientIdMap().queueClearFree();
}

}  // namespace kestrun
